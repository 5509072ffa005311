#pragma once
// upgrade's parts that tests replace: the free room of a file system and the
// automatic backup taken before anything changes.

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "platform/check.hpp"

namespace qor::cmd {

struct UpgradeSeams {
  // The file system holding a path.
  std::function<Result<platform::DiskSpace>(const std::string& path)> disk_space;
  // Writes the backup of the configuration and the databases; gives the archive's path.
  std::function<Result<std::string>(Context& ctx, const config::Config& cfg)> backup;
};

// The real ones: statvfs and the backup module.
UpgradeSeams DefaultUpgradeSeams();

// Free room an upgrade needs on the backup's file system and on Docker's.
inline constexpr uint64_t kUpgradeMinFree = platform::kQorDiskFail;

Status runUpgradeWith(Context& ctx, const Args& args, const UpgradeFlags& flags, const UpgradeSeams& seams);

}  // namespace qor::cmd
