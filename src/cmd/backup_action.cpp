// backup: one archive of the configuration, databases and object storage.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "backup/backup.hpp"
#include "backup/interrupt.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/backup_progress.hpp"
#include "cmd/root.hpp"
#include "cmd/service_helpers.hpp"
#include "config/config.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

backup::Want want(bool explicitly, bool all) {
  if (explicitly) return backup::Want::Yes;
  return all ? backup::Want::IfAny : backup::Want::No;
}

Result<int> parseKeep(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < 1 || n > INT_MAX) {
    return Fail(Errorf("--keep: esperado um numero inteiro maior que zero, recebido \"{}\"", text));
  }
  return static_cast<int>(n);
}

}  // namespace

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Status runBackup(Context& ctx, const Args& args, const BackupFlags& flags) {
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  backup::BackupRequest req;
  req.config = want(flags.config, flags.all);
  req.db = want(flags.db, flags.all);
  req.s3 = want(flags.s3, flags.all);
  if (req.config == backup::Want::No && req.db == backup::Want::No && req.s3 == backup::Want::No) {
    return Fail(Error("especifique ao menos uma opcao: --all, --config, --db, --s3"));
  }
  auto keep = parseKeep(flags.keep);
  if (!keep) return Fail(keep.error());
  req.keep = *keep;
  req.output_dir = flags.output;

  if (!args.empty()) {
    auto resolved = resolveServiceArg(args[0]);
    if (!resolved) return Fail(resolved.error());
    req.stacks = std::move(*resolved);
  }

  // Before the spinner's thread: SIGINT, SIGTERM and SIGHUP stop the
  // children and let the work directory go on the way out.
  backup::InterruptGuard guard;
  backup::Runner runner(*cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), ctx.runner,
                        ctx.clock, ctx.logger, {Version(), hostName()});
  std::string label = req.stacks.empty() ? "todos os servicos" : args[0];
  ProgressLine progress(ctx.terminal, ctx.clock);
  runner.OnStep([&progress](std::string_view step) { progress.Step(step); });
  runner.SetProgress([&progress](uint64_t done, uint64_t total) { progress.Bytes(done, total); });
  ui::Spinner sp("Realizando backup de " + label + "...", ctx.terminal);
  if (!progress.live()) sp.Start();
  auto res = runner.Run(req);
  progress.Clear();
  if (!res) {
    sp.Stop(false);
    if (auto s = backup::InterruptGuard::Check(); !s) return s;
    return Fail(res.error());
  }
  sp.StopWithMessage(true, "Backup salvo em: " + res->archive);

  auto& term = ctx.terminal;
  auto holds = [&](const char* part) {
    return std::find(res->parts.begin(), res->parts.end(), part) != res->parts.end();
  };
  term.Write("\n");
  if (holds("config")) term.Write("  \033[32m✓\033[0m Configuracoes (/etc/zolt/ + qor.yml)\n");
  if (holds("db"))
    term.Write("  \033[32m✓\033[0m Banco de dados (pg_dump): " + base::Join(res->databases, ", ") + "\n");
  if (holds("s3")) term.Write("  \033[32m✓\033[0m Arquivos S3/MinIO: " + base::Join(res->buckets, ", ") + "\n");
  if (req.db == backup::Want::IfAny && !holds("db")) term.Write("  - Banco de dados: nenhum neste host\n");
  if (req.s3 == backup::Want::IfAny && !holds("s3")) term.Write("  - Arquivos S3/MinIO: nenhum neste host\n");
  if (!res->skipped.empty()) {
    term.Write("\n  \033[33m!\033[0m Entradas nao incluidas no backup:\n");
    for (const auto& s : res->skipped) term.Write("      " + s.path + " (" + s.why + ")\n");
  }
  for (const auto& r : res->removed) term.Write("  Backup antigo removido: " + r + "\n");
  term.Write("\nPara restaurar: qorctl restore " + res->archive + " --all\n");
  return {};
}

}  // namespace qor::cmd
