// upgrade: the flags and the stack word; the steps are setup::RunUpgrade's.

#include "backup/backup.hpp"
#include "backup/interrupt.hpp"
#include "cmd/root.hpp"
#include "cmd/service_helpers.hpp"
#include "cmd/upgrade.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"
#include "setup/directories.hpp"

namespace qor::cmd {

namespace {

// Asks for the configuration outright and for databases only if there are any, then hands back the
// result's archive field. The paths come from the context, not from cfg.
Result<std::string> realBackup(Context& ctx, const config::Config& cfg) {
  backup::BackupRequest req;
  req.config = backup::Want::Yes;
  req.db = backup::Want::IfAny;
  backup::Runner runner(cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), ctx.runner,
                        ctx.clock, ctx.logger, {Version(), hostName()});
  auto res = runner.Run(req);
  if (!res) return Fail(res.error());
  return res->archive;
}

}  // namespace

// The interrupt guard is returned as shared_ptr<void>, which hides its type but still destroys it
// properly; interrupts are held until the last copy is released.
UpgradeSeams DefaultUpgradeSeams() {
  return UpgradeSeams{
      .disk_space = [](const std::string& path) { return platform::RealProbes().disk_space(path); },
      .backup = realBackup,
      .hold_interrupts = [] { return std::shared_ptr<void>(std::make_shared<backup::InterruptGuard>()); },
  };
}

Status runUpgrade(Context& ctx, const Args& args, const UpgradeFlags& flags) {
  return runUpgradeWith(ctx, args, flags, DefaultUpgradeSeams());
}

Status runUpgradeWith(Context& ctx, const Args& args, const UpgradeFlags& flags, const UpgradeSeams& seams) {
  // Everything is checked before anything changes.
  if (!flags.version.empty()) {
    // An empty version skips this check; a malformed tag fails here, before the configuration is
    // even read.
    if (auto st = config::ValidateImageTag(flags.version); !st) {
      return Fail(Wrapf(st.error(), "--version invalida: "));
    }
  }
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  auto named = namedOrAllStacks(args);
  if (!named) return Fail(named.error());

  // stacks is filled whether or not words were typed, so named records which case it was. It looks
  // at args, which the move of *named leaves untouched.
  setup::UpgradeRequest req{
      .stacks = std::move(*named),
      .named = !args.empty(),
      .version = flags.version,
      .dry_run = flags.dry_run,
      .no_backup = flags.no_backup,
      .wait_healthy =
          [&ctx](service::Manager& mgr, const std::string& stack) {
            // The same limit goes to the spinner and to the wait itself. Capturing ctx by
            // reference works because RunUpgrade is called before this function returns.
            return waitHealthyWithSpinner(ctx, stack, kHealthLimit,
                                          [&] { return mgr.WaitHealthy(stack, kHealthLimit); });
          },
  };
  return setup::RunUpgrade(ctx, *cfg, req, seams);
}

}  // namespace qor::cmd
