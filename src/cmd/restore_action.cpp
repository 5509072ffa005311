// restore: puts a backup archive back after the operator confirms.

#include "backup/restore.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

Status runRestore(Context& ctx, const Args& args, const RestoreFlags& flags) {
  bool withConfig = flags.all || flags.config;
  bool withDB = flags.all || flags.db;
  bool withS3 = flags.all || flags.s3;
  if (!withConfig && !withDB && !withS3) return Fail(Error("especifique ao menos uma opcao: --all, --config, --db, --s3"));

  if (args.size() != 1) return Fail(Errorf("accepts 1 arg(s), received {}", args.size()));
  const std::string& archive = args[0];
  if (!ui::PromptConfirm(ctx.terminal, "Restaurar de " + archive)) {
    ctx.terminal.Write("Restauracao cancelada.\n");
    return {};
  }

  // The values read here serve the whole run, also after qor.yml itself was
  // restored; a host without a configuration can still get its file back.
  config::Config cfg;
  if (auto loaded = config::Load(ctx.config_path)) {
    cfg = std::move(*loaded);
  } else if (withConfig) {
    cfg = config::NewDefault();
  } else {
    return Fail(Wrapf(loaded.error(), "carregando config: "));
  }

  auto restorer = backup::Restorer(cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), &ctx.runner);
  ui::Spinner sp("Restaurando backup...", ctx.terminal);
  sp.Start();
  if (auto st = restorer.Run(archive, withConfig, withDB, withS3); !st) {
    sp.Stop(false);
    return st;
  }
  sp.Stop(true);
  ctx.terminal.Write("\nRestore concluido. Reinicie os servicos: qorctl restart\n");
  return {};
}

}  // namespace qor::cmd
