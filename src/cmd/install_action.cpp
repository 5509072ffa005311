// install [componente]: the word, if any, goes to the installer.

#include <optional>
#include <string>

#include "cmd/actions.hpp"
#include "setup/installer.hpp"

namespace qor::cmd {

Status runInstall(Context& ctx, const Args& args) {
  setup::Installer installer(ctx);
  return installer.Run(args.empty() ? std::nullopt : std::optional<std::string>(args[0]));
}

}  // namespace qor::cmd
