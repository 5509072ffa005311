// backup: one archive of the configuration, databases and object storage.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "backup/backup.hpp"
#include "backup/interrupt.hpp"
#include "backup/json.hpp"
#include "backup/retention.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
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

// The part's own flag outranks --all: with --all --db the database gets Yes, while the
// configuration and object storage get IfAny.
backup::Want want(bool explicitly, bool all) {
  if (explicitly) return backup::Want::Yes;
  return all ? backup::Want::IfAny : backup::Want::No;
}

// Returns 0 for "not given"; a typed "0" is an error, so the caller can take 0 as the absent case
// without confusion.
Result<int> parseKeep(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  // strtol reports overflow through errno, hence the reset above, and stops at the first stray
  // character, so "3x" fails on *end. Where long has 64 bits, 2147483648 still fits it and only
  // the INT_MAX test stops it before the cast.
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < 1 || n > INT_MAX) {
    return Fail(Errorf("--keep: esperado um numero inteiro maior que zero, recebido \"{}\"", text));
  }
  return static_cast<int>(n);
}

void printEntries(base::Terminal& term, const char* title, const std::vector<backup::RetentionEntry>& list) {
  if (list.empty()) return;
  term.Write(std::string("\n") + title + "\n");
  for (const auto& e : list) {
    std::string when = e.created.empty() ? "" : " (criado em " + e.created + ")";
    term.Write("  " + e.path + when + "\n      " + e.reason + "\n");
  }
}

// backup --keep N --dry-run: what the clean-up would remove now, and why.
Status retentionDryRun(Context& ctx, const BackupFlags& flags, int keep) {
  std::string dir = flags.output.empty() ? config::PathsUnder(ctx.paths.Qor).Backup : flags.output;
  backup::RetentionPlan plan;
  // A directory that does not exist leaves the plan empty, so the report says nothing would be
  // removed instead of failing.
  if (base::PathExists(dir)) {
    backup::InterruptGuard guard;
    auto planned = backup::PlanRetention(dir, hostName(), keep, std::chrono::system_clock::to_time_t(ctx.clock.Now()));
    if (!planned) return Fail(Wrap(planned.error(), "lendo os backups"));
    plan = std::move(*planned);
  }
  auto& term = ctx.terminal;
  if (flags.json) {
    term.Write(backup::RetentionJSON(dir, keep, plan));
    return {};
  }
  term.Write(fmt::format("Limpeza com --keep {} em {} (--dry-run: nenhum backup feito, nada removido)\n", keep, dir));
  if (plan.remove.empty()) term.Write("\nNenhum backup seria removido.\n");
  printEntries(term, "Seriam removidos:", plan.remove);
  printEntries(term, "Seriam mantidos:", plan.keep);
  printEntries(term, "Deixados de fora da limpeza (nunca removidos nem contados como mais novos):", plan.ignored);
  return {};
}

// Settles --keep and the dry run before the configuration is loaded, so a retention preview works
// without a readable configuration file and ignores the part flags and the component. A real run
// then builds the request, has the runner carry it out and reports the result.
Status backupCommand(Context& ctx, const Args& args, const BackupFlags& flags) {
  auto keep = parseKeep(flags.keep);
  if (!keep) return Fail(keep.error());
  if (flags.dry_run) {
    if (*keep == 0) return Fail(Error("--dry-run so vale junto com --keep N: mostra o que a limpeza removeria"));
    return retentionDryRun(ctx, flags, *keep);
  }

  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  backup::BackupRequest req;
  req.config = want(flags.config, flags.all);
  req.db = want(flags.db, flags.all);
  req.s3 = want(flags.s3, flags.all);
  if (req.config == backup::Want::No && req.db == backup::Want::No && req.s3 == backup::Want::No) {
    return Fail(Error("especifique ao menos uma opcao: --all, --config, --db, --s3"));
  }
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
  // Holds until Run succeeds; both output modes then replace it with the archive's path, so the
  // note does not deny a backup that exists.
  base::InterruptGuard::SetNote("nenhum backup foi gravado; os arquivos temporarios foram removidos");
  backup::Runner runner(*cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), ctx.runner,
                        ctx.clock, ctx.logger, {Version(), hostName()});
  auto& term = ctx.terminal;
  if (flags.json) {
    // Standard output carries the document alone; the log records stay on
    // standard error.
    auto res = runner.Run(req);
    if (!res) {
      // The guard is asked first, so that an interrupted run returns the interrupt's status and
      // not whatever error Run ended with.
      if (auto s = backup::InterruptGuard::Check(); !s) return s;
      return Fail(res.error());
    }
    base::InterruptGuard::SetNote("backup salvo em " + res->archive);
    // Size and digest as the archive was written, not read back by name.
    term.Write(backup::BackupJSON(*res, res->sum.size, res->sum.sha256));
    return {};
  }

  // req.stacks is filled only from args[0], so the index is valid whenever the list is not empty.
  std::string label = req.stacks.empty() ? "todos os servicos" : args[0];
  ProgressLine progress(term, ctx.clock);
  // The callbacks hold `progress` by reference, so Run must finish while this local object is
  // alive.
  runner.OnStep([&progress](std::string_view step) { progress.Step(step); });
  runner.SetProgress([&progress](uint64_t done, uint64_t total) { progress.Bytes(done, total); });
  ui::Spinner sp("Realizando backup de " + label + "...", term);
  // The spinner and the live progress line would compete for the same terminal line, so the
  // spinner starts only when the other is off.
  if (!progress.live()) sp.Start();
  auto res = runner.Run(req);
  progress.Clear();
  if (!res) {
    sp.Stop(false);
    if (auto s = backup::InterruptGuard::Check(); !s) return s;
    return Fail(res.error());
  }
  sp.StopWithMessage(true, "Backup salvo em: " + res->archive);
  base::InterruptGuard::SetNote("backup salvo em " + res->archive);

  // Asks what the result lists as archived: a part requested as IfAny may be absent, and then gets
  // no done mark.
  auto holds = [&](const char* part) {
    return std::find(res->parts.begin(), res->parts.end(), part) != res->parts.end();
  };
  term.Write("\n");
  if (holds("config")) term.Write("  " + term.DoneMark() + " Configuracoes (/etc/zolt/ + qor.yml)\n");
  if (holds("db"))
    term.Write("  " + term.DoneMark() + " Banco de dados (pg_dump): " + base::Join(res->databases, ", ") + "\n");
  if (holds("s3")) term.Write("  " + term.DoneMark() + " Arquivos S3/MinIO: " + base::Join(res->buckets, ", ") + "\n");
  // Only --all without the part's own flag gives IfAny, so these two lines do not appear for a
  // part the user left out.
  if (req.db == backup::Want::IfAny && !holds("db")) term.Write("  - Banco de dados: nenhum neste host\n");
  if (req.s3 == backup::Want::IfAny && !holds("s3")) term.Write("  - Arquivos S3/MinIO: nenhum neste host\n");
  if (!res->skipped.empty()) {
    term.Write("\n  " + term.Styled(base::Style::Warning, "!") + " Entradas nao incluidas no backup:\n");
    for (const auto& s : res->skipped) term.Write("      " + s.path + " (" + s.why + ")\n");
  }
  for (const auto& r : res->removed) term.Write("  Backup antigo removido: " + r + "\n");
  for (const auto& e : res->left_alone) {
    term.Write("  " + term.WarnMark() + " Deixado de fora da limpeza: " + e.path + "\n      " + e.reason + "\n");
  }
  term.Write("\nPara restaurar: qorctl restore " + res->archive + " --all\n");
  return {};
}

}  // namespace

std::string hostName() {
  // The buffer starts zeroed and gethostname is given 255 of its 256 bytes, so the last byte stays
  // zero and the name is terminated even when cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Status runBackup(Context& ctx, const Args& args, const BackupFlags& flags) {
  // Each early return of backupCommand ends up here, a bad --keep included, so a JSON caller gets
  // an error document whichever step failed; the status itself is passed on unchanged.
  auto st = backupCommand(ctx, args, flags);
  // With --json a script reads standard output: the failure is there too.
  if (!st && flags.json) ctx.terminal.Write(backup::ErrorJSON(st.error()));
  return st;
}

}  // namespace qor::cmd
