// install [componente] [--yes] [--dry-run]: the word, if any, and the flags
// go to the installer; --yes takes the path without questions, --dry-run the
// same path as far as the plan, which it shows.

#include <optional>
#include <string>

#include "base/strings.hpp"
#include "cmd/actions.hpp"
#include "cmd/service_words.hpp"
#include "setup/installer.hpp"

namespace qor::cmd {

Status runInstall(Context& ctx, const Args& args, const InstallFlags& flags) {
  setup::Installer installer(ctx);
  if (flags.dry_run && args.empty()) {
    return Fail(Errorf("--dry-run precisa do componente: qorctl install <componente> --dry-run ({})",
                       base::Join(InstallWords(), ", ")));
  }
  if (!flags.yes && !flags.dry_run) {
    if (!flags.env.empty()) {
      return Fail(Error("--env so vale junto com --yes (sem --yes o destino de cada .env e perguntado)"));
    }
    return installer.Run(args.empty() ? std::nullopt : std::optional<std::string>(args[0]), flags.skip_checks);
  }
  if (args.empty()) {
    return Fail(Errorf("--yes precisa do componente: qorctl install <componente> --yes ({})",
                       base::Join(InstallWords(), ", ")));
  }
  setup::UnattendedOptions options;
  options.skip_checks = flags.skip_checks;
  options.dry_run = flags.dry_run;
  if (!flags.env.empty()) {
    auto env = setup::ParseEnvPolicy(flags.env);
    if (!env) return Fail(env.error());
    options.env = *env;
  }
  return installer.RunUnattended(args[0], options);
}

}  // namespace qor::cmd
