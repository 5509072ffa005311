/*
 * Writes one line with the version and commit, then reports success.
 */
#include "cmd/version.hpp"

#include "base/terminal.hpp"
#include "cmd/root.hpp"

namespace qor::cmd {

Status runVersion(base::Context& ctx) {
  ctx.terminal.Print("qorctl {} (commit: {})\n", Version(), Commit());
  return {};
}

}  // namespace qor::cmd
