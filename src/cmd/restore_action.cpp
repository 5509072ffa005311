// restore: checks a backup archive and puts it back after the operator confirms.

#include <algorithm>

#include "backup/interrupt.hpp"
#include "backup/restore.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/backup_progress.hpp"
#include "cmd/root.hpp"
#include "config/config.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

bool hasDir(const backup::ArchiveScan& scan, const std::string& dir) {
  return std::find(scan.dirs.begin(), scan.dirs.end(), dir) != scan.dirs.end();
}

// The parts an archive holds: from its manifest, or from its directories
// for an archive without one.
std::vector<std::string> partsOf(const backup::VerifyReport& r) {
  if (r.manifest) return r.manifest->parts;
  std::vector<std::string> parts;
  if (hasDir(r.scan, "config") || hasDir(r.scan, "env-config")) parts.emplace_back("config");
  if (hasDir(r.scan, "db")) parts.emplace_back("db");
  if (hasDir(r.scan, "s3") || hasDir(r.scan, "s3-stack")) parts.emplace_back("s3");
  return parts;
}

void printSummary(base::Terminal& term, const backup::VerifyReport& r) {
  term.Write(fmt::format("  Arquivos: {} ({})\n", r.scan.files.size(), mib(r.scan.total_bytes)));
  if (!r.manifest) {
    term.Write("  Sem manifesto: backup anterior a esta versao; apenas a estrutura do archive foi conferida.\n");
    return;
  }
  const auto& m = *r.manifest;
  term.Write(fmt::format("  Criado em: {} no host {}\n", m.created, m.host.empty() ? "-" : m.host));
  term.Write(fmt::format("  qorctl: {}  imagens: {}\n", m.version.empty() ? "-" : m.version,
                         m.image_tag.empty() ? "-" : m.image_tag));
  term.Write(fmt::format("  Partes: {}\n", base::Join(m.parts, ", ")));
}

}  // namespace

Status runRestore(Context& ctx, const Args& args, const RestoreFlags& flags) {
  bool withConfig = flags.all || flags.config;
  bool withDB = flags.all || flags.db;
  bool withS3 = flags.all || flags.s3;
  if (!flags.verify && !withConfig && !withDB && !withS3) {
    return Fail(Error("especifique ao menos uma opcao: --all, --config, --db, --s3"));
  }
  if (args.size() != 1) return Fail(Errorf("accepts 1 arg(s), received {}", args.size()));
  const std::string& archive = args[0];
  auto& term = ctx.terminal;

  ProgressLine progress(term, ctx.clock);
  auto read = [&progress](uint64_t done) { progress.Bytes(done, 0); };
  if (flags.verify) {
    backup::InterruptGuard guard;
    ui::Spinner sp("Verificando " + archive + "...", term);
    if (!progress.live()) sp.Start();
    progress.Step("lendo o archive");
    auto report = backup::VerifyArchive(archive, read);
    progress.Clear();
    if (!report) {
      sp.Stop(false);
      if (auto s = backup::InterruptGuard::Check(); !s) return s;
      return Fail(report.error());
    }
    sp.StopWithMessage(true, "Archive integro: " + archive);
    printSummary(term, *report);
    return {};
  }

  if (!flags.yes && !ui::PromptConfirm(term, "Restaurar de " + archive)) {
    term.Write("Restauracao cancelada.\n");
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

  backup::VerifyReport report;
  {
    backup::InterruptGuard guard;
    ui::Spinner sp("Verificando backup...", term);
    if (!progress.live()) sp.Start();
    progress.Step("lendo o archive");
    auto checked = backup::VerifyArchive(archive, read);
    progress.Clear();
    if (!checked) {
      sp.Stop(false);
      if (auto s = backup::InterruptGuard::Check(); !s) return s;
      return Fail(Wrap(checked.error(), "restore recusado"));
    }
    sp.Stop(true);
    report = std::move(*checked);
  }
  if (!report.manifest) {
    term.Write(
        "Aviso: backup sem manifesto (anterior a esta versao); a integridade dos arquivos nao pode ser conferida.\n");
  } else {
    const auto& m = *report.manifest;
    bool otherVersion = m.version != Version();
    bool otherTag = m.image_tag != cfg.Platform.ImageTag;
    if (otherVersion || otherTag) {
      term.Write(
          fmt::format("Este backup foi criado pelo qorctl {} com imagens {}; este host usa qorctl {} com imagens {}.\n",
                      m.version.empty() ? "-" : m.version, m.image_tag.empty() ? "-" : m.image_tag, Version(),
                      cfg.Platform.ImageTag.empty() ? "-" : cfg.Platform.ImageTag));
      if (!flags.yes && !ui::PromptConfirm(term, "Restaurar mesmo assim")) {
        term.Write("Restauracao cancelada.\n");
        return {};
      }
    }
  }

  backup::RestoreRequest req;
  req.safety_copy = !flags.no_safety_copy;
  auto parts = partsOf(report);
  auto holds = [&](const char* p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
  // --all restores what the archive holds; a part named on its own must be there.
  req.config = flags.config || (flags.all && holds("config"));
  req.db = flags.db || (flags.all && holds("db"));
  req.s3 = flags.s3 || (flags.all && holds("s3"));
  if (!req.config && !req.db && !req.s3) return Fail(Error("o backup nao contem nenhuma das partes pedidas"));

  // After the last question: a prompt ends on Ctrl-C as it always does.
  backup::InterruptGuard guard;
  backup::Restorer restorer(cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), ctx.runner,
                            ctx.clock, ctx.logger, {Version(), hostName()});
  std::string safety;
  restorer.OnSafetyCopy([&safety](const std::string& p) { safety = p; });
  restorer.OnStep([&progress](std::string_view step) { progress.Step(step); });
  restorer.SetProgress([&progress](uint64_t done, uint64_t total) { progress.Bytes(done, total); });
  ui::Spinner sp("Restaurando backup...", term);
  if (!progress.live()) sp.Start();
  auto res = restorer.Run(archive, report, req);
  progress.Clear();
  if (!res) {
    sp.Stop(false);
    if (!safety.empty()) term.Write("Copia de seguranca do estado anterior: " + safety + "\n");
    if (auto s = backup::InterruptGuard::Check(); !s) return Fail(Wrap(s.error(), res.error().message()));
    return Fail(res.error());
  }
  sp.Stop(true);
  if (!res->safety_copy.empty()) {
    term.Write("\nCopia de seguranca do estado anterior: " + res->safety_copy + "\n");
    term.Write("Para desfazer: qorctl restore " + res->safety_copy + " --all\n");
  }
  term.Write("\nRestore concluido. Reinicie os servicos: qorctl restart\n");
  return {};
}

}  // namespace qor::cmd
