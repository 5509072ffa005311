// backup: one archive of the configuration, databases and object storage.

#include "backup/backup.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/service_helpers.hpp"
#include "config/config.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

Status runBackup(Context& ctx, const Args& args, const BackupFlags& flags) {
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  bool withConfig = flags.all || flags.config;
  bool withDB = flags.all || flags.db;
  bool withS3 = flags.all || flags.s3;
  if (!withConfig && !withDB && !withS3) return Fail(Error("especifique ao menos uma opcao: --all, --config, --db, --s3"));

  std::vector<std::string> stacks;
  if (!args.empty()) {
    auto resolved = resolveServiceArg(args[0]);
    if (!resolved) return Fail(resolved.error());
    stacks = std::move(*resolved);
  }

  auto runner = backup::Runner(*cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), &ctx.runner);
  std::string label = stacks.empty() ? "todos os servicos" : args[0];
  ui::Spinner sp("Realizando backup de " + label + "...", ctx.terminal);
  sp.Start();
  auto archive = runner.Run(withConfig, withDB, withS3, flags.output, stacks);
  if (!archive) {
    sp.Stop(false);
    return Fail(archive.error());
  }
  sp.StopWithMessage(true, "Backup salvo em: " + *archive);

  auto& term = ctx.terminal;
  term.Write("\n");
  if (withConfig) term.Write("  \033[32m✓\033[0m Configuracoes (/etc/zolt/ + qor.yml)\n");
  if (withDB) term.Write("  \033[32m✓\033[0m Banco de dados (pg_dump)\n");
  if (withS3) term.Write("  \033[32m✓\033[0m Arquivos S3/MinIO\n");
  term.Write("\nPara restaurar: qorctl restore " + *archive + " --all\n");
  return {};
}

}  // namespace qor::cmd
