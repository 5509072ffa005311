#pragma once
// upgrade's parts that tests replace: the free room of a file system and the
// automatic backup taken before anything changes (setup/upgrade.hpp).

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/actions.hpp"
#include "setup/upgrade.hpp"

namespace qor::cmd {

using setup::kUpgradeMinFree;
using setup::UpgradeSeams;

// The real ones: statvfs and the backup module.
UpgradeSeams DefaultUpgradeSeams();

Status runUpgradeWith(Context& ctx, const Args& args, const UpgradeFlags& flags, const UpgradeSeams& seams);

}  // namespace qor::cmd
