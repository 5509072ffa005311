// restore: checks a backup archive and puts it back after the operator confirms.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "backup/interrupt.hpp"
#include "backup/json.hpp"
#include "backup/restore.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/backup_progress.hpp"
#include "cmd/root.hpp"
#include "cmd/tree.hpp"
#include "config/config.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

// 1 << 20 is the bytes in one MiB, so 1572864 bytes are shown as "1.5 MiB".
std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

// How the messages name each part of an archive.
std::string partName(const std::string& part) {
  if (part == "config") return "configuracao";
  if (part == "db") return "databases";
  if (part == "s3") return "S3/MinIO";
  // A part without a name of its own here is shown as the archive calls it.
  return part;
}

std::string partNames(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(partName(p));
  return base::Join(out, ", ");
}

bool has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

void printSummary(base::Terminal& term, const backup::VerifyReport& r) {
  term.Write(fmt::format("  Arquivos: {} ({})\n", r.scan.files.size(), mib(r.scan.total_bytes)));
  // The lines below come from the manifest; without one, the file count and size from the scan are
  // what there is to show.
  if (!r.manifest) return;
  const auto& m = *r.manifest;
  term.Write(fmt::format("  Criado em: {} no host {}\n", m.created, m.host.empty() ? "-" : m.host));
  term.Write(fmt::format("  qorctl: {}  imagens: {}\n", m.version.empty() ? "-" : m.version,
                         m.image_tag.empty() ? "-" : m.image_tag));
  term.Write(fmt::format("  Partes: {}\n", base::Join(m.parts, ", ")));
}

const char* const kNoManifest =
    "o archive nao tem manifesto (backup anterior a esta versao): a integridade dos arquivos nao pode ser "
    "verificada";

// A name that leads nowhere is said as such, not as a damaged archive.
Status archiveThere(const std::string& archive) {
  // stat follows links, so a link to a missing file is reported here too. Other failures, such as
  // a denied permission, pass through and are left to the opening of the archive.
  if (struct stat st{}; ::stat(archive.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return Fail(Errorf("arquivo de backup nao encontrado: {}", archive));
  }
  return {};
}

// restore --verify: reads the whole archive and compares it with its
// manifest. Succeeds only when every file was checked and matched.
Status verifyOnly(Context& ctx, const std::string& archive, const RestoreFlags& flags, bool& documented) {
  auto& term = ctx.terminal;
  backup::InterruptGuard guard;
  std::optional<backup::VerifyReport> report;
  std::optional<Error> err;
  {
    // The progress line and the spinner live in this inner block, so both are gone before the
    // summary or the JSON document is written.
    ProgressLine progress(term, ctx.clock);
    ui::Spinner sp("Verificando " + archive + "...", term);
    bool show = !flags.json;
    // The spinner runs just when the progress line is not live, so the two do not draw over each
    // other. With --json neither is shown, which keeps the output a single document.
    if (show && !progress.live()) sp.Start();
    if (show) progress.Step("lendo o archive");
    auto read = [&progress, show](uint64_t done) {
      if (show) progress.Bytes(done, 0);
    };
    // One open file for the whole check.
    auto file = backup::ArchiveFile::Open(archive);
    // A failed open is turned into a failed inspection, so one branch below handles both.
    auto inspected = file ? backup::InspectArchive(*file, read) : Result<backup::VerifyReport>(Fail(file.error()));
    if (show) progress.Clear();
    if (!inspected) {
      // An interruption also makes the read fail, so it is asked about first; otherwise Ctrl-C
      // would be reported as a problem of the archive. This return leaves `documented` false, and
      // with --json runRestore then writes the error document.
      if (auto s = backup::InterruptGuard::Check(); !s) {
        if (show) sp.Stop(false);
        return s;
      }
      err = inspected.error();
    } else {
      // From here on the report is kept even when a check fails, so that the output can show what
      // was scanned beside the error. The order matters: a manifest that could not be read is told
      // apart from one that is absent, and the comparison needs a manifest that is there.
      report = std::move(*inspected);
      if (report->manifest_error) {
        err = *report->manifest_error;
      } else if (!report->manifest) {
        err = Error(kNoManifest);
      } else if (auto s = backup::CheckAgainstManifest(report->scan, *report->manifest); !s) {
        err = s.error();
      }
    }
    if (show) {
      if (err) {
        sp.Stop(false);
      } else {
        sp.StopWithMessage(true, "Archive integro: " + archive);
      }
    }
  }
  if (flags.json) {
    // Written for success and failure alike. `documented` is set before the error is returned, so
    // that runRestore does not add a second document to the same output.
    term.Write(backup::VerifyJSON(archive, report ? &*report : nullptr, err));
    documented = true;
    if (err) return Fail(*err);
    return {};
  }
  // The summary comes before the error, so a mismatch is reported together with the details of the
  // archive it concerns.
  if (report && !report->manifest_error) printSummary(term, *report);
  if (err) return Fail(*err);
  return {};
}

Status restoreCommand(Context& ctx, const Args& args, const RestoreFlags& flags, bool& documented) {
  bool withConfig = flags.all || flags.config;
  bool withDB = flags.all || flags.db;
  bool withS3 = flags.all || flags.s3;
  // --verify changes nothing on the host and so needs no part to be named.
  if (!flags.verify && !withConfig && !withDB && !withS3) {
    return Fail(Error("especifique ao menos uma opcao: --all, --config, --db, --s3"));
  }
  // Must come before args[0] is read below: it guarantees exactly one argument.
  if (auto st = CheckArgs(ArgRule::ExactN(1), args); !st) return st;
  if (flags.json && !flags.verify) return Fail(Error("--json so vale junto com --verify"));
  const std::string& archive = args[0];
  auto& term = ctx.terminal;

  if (flags.verify) {
    if (auto st = archiveThere(archive); !st) return st;
    return verifyOnly(ctx, archive, flags, documented);
  }

  // A script that forgot --yes must not take "no answer" for "nothing to do".
  if (!flags.yes && !flags.dry_run && !term.InputIsTerminal()) {
    return Fail(
        Errorf("a entrada padrao nao e um terminal e o restore pede confirmacao.\n"
               "Para restaurar sem perguntas use: qorctl restore {} --yes (com --all, --config, --db ou --s3)",
               archive));
  }
  // The question is reached just when neither --yes nor --dry-run was given. A "no" is a normal
  // end and returns success.
  if (!flags.yes && !flags.dry_run && !ui::PromptConfirm(term, "Restaurar de " + archive)) {
    term.Write("Restauracao cancelada.\n");
    return {};
  }

  // The values read here serve the whole run, also after qor.yml itself was
  // restored; a host without a configuration can still get its file back.
  config::Config cfg;
  if (auto loaded = config::Load(ctx.config_path)) {
    cfg = std::move(*loaded);
  } else if (withConfig) {
    // Applies to --all as well as --config. Asking for --db or --s3 alone ends in the load error
    // instead, because those runs do not bring a configuration back.
    cfg = config::NewDefault();
  } else {
    return Fail(Wrapf(loaded.error(), "carregando config: "));
  }

  if (auto st = archiveThere(archive); !st) return st;
  // Opened once: what is verified here is what is extracted later, through
  // the same descriptor, whatever is put under the name meanwhile.
  auto file = backup::ArchiveFile::Open(archive);
  if (!file) return Fail(Wrap(file.error(), "restore recusado"));
  ProgressLine progress(term, ctx.clock);
  auto read = [&progress](uint64_t done) { progress.Bytes(done, 0); };
  backup::VerifyReport report;
  {
    // This guard ends with the block, before the version question further down, so that prompt is
    // not run under it.
    backup::InterruptGuard guard;
    ui::Spinner sp("Verificando backup...", term);
    if (!progress.live()) sp.Start();
    progress.Step("lendo o archive");
    auto checked = backup::VerifyArchive(*file, read);
    progress.Clear();
    if (!checked) {
      sp.Stop(false);
      // As in verifyOnly, an interruption is returned as itself and not as a refused archive.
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
    // One difference is enough to warn, and an empty version or tag in the manifest counts as
    // different from a filled one. --yes and --dry-run still print the notice but skip the
    // question.
    bool otherVersion = m.version != Version();
    bool otherTag = m.image_tag != cfg.Platform.ImageTag;
    if (otherVersion || otherTag) {
      term.Write(
          fmt::format("Este backup foi criado pelo qorctl {} com imagens {}; este host usa qorctl {} com imagens {}.\n",
                      m.version.empty() ? "-" : m.version, m.image_tag.empty() ? "-" : m.image_tag, Version(),
                      cfg.Platform.ImageTag.empty() ? "-" : cfg.Platform.ImageTag));
      if (!flags.yes && !flags.dry_run && !ui::PromptConfirm(term, "Restaurar mesmo assim")) {
        term.Write("Restauracao cancelada.\n");
        return {};
      }
    }
  }

  backup::RestoreRequest req;
  req.safety_copy = !flags.no_safety_copy;
  auto parts = backup::ArchiveParts(report);
  // --all restores what the archive holds; a part named on its own must be there.
  req.config = flags.config || (flags.all && has(parts, "config"));
  // With an archive holding config and db, --all leaves req.s3 false, while --s3 sets it true
  // although the part is not there. That second case is what missingNamed records below.
  req.db = flags.db || (flags.all && has(parts, "db"));
  req.s3 = flags.s3 || (flags.all && has(parts, "s3"));
  // What --all asked for and the archive does not hold.
  std::vector<std::string> absent;
  // Filled whatever the flags were, so it may hold parts nobody asked for; the messages use it
  // through notHeld, which stays empty without --all.
  for (const char* p : {"config", "db", "s3"}) {
    if (!has(parts, p)) absent.emplace_back(p);
  }
  // A part named on its own sets its field regardless of the archive, so this is reached just with
  // --all on an archive that has none of the three.
  if (!req.config && !req.db && !req.s3) {
    return Fail(Errorf("o backup nao contem nenhuma das partes pedidas (ele contem: {})",
                       parts.empty() ? "nada" : partNames(parts)));
  }
  std::vector<std::string> missingNamed;  // named on their own and not in the archive
  if (flags.config && !has(parts, "config")) missingNamed.emplace_back("config");
  if (flags.db && !has(parts, "db")) missingNamed.emplace_back("db");
  if (flags.s3 && !has(parts, "s3")) missingNamed.emplace_back("s3");
  std::vector<std::string> selected;
  if (req.config) selected.emplace_back("config");
  if (req.db) selected.emplace_back("db");
  if (req.s3) selected.emplace_back("s3");
  std::string notHeld =
      flags.all && !absent.empty()
          ? fmt::format("O backup nao contem {}: essas partes nao serao restauradas.\n", partNames(absent))
          : "";

  if (flags.dry_run) {
    term.Write(fmt::format("\nRestore de {} (--dry-run: nada foi alterado)\n", archive));
    // A named part that is absent fails the dry run as a whole, even when other requested parts
    // are there: --db --s3 on an archive without s3 lists nothing as restorable.
    if (!missingNamed.empty()) {
      return Fail(Errorf("o backup nao contem {}; o restore nao restauraria nada", partNames(missingNamed)));
    }
    term.Write("  Seriam restaurados: " + partNames(selected) + "\n");
    if (!notHeld.empty()) term.Write("  " + notHeld);
    auto paths = config::PathsUnder(ctx.paths.Qor);
    // Two places are named because the configuration part covers the platform's own file and the
    // directory of the services.
    if (req.config) term.Write("  Configuracao: " + paths.Config + " e " + ctx.paths.Zolt + "\n");
    if (req.safety_copy) {
      term.Write("  Antes, uma copia de seguranca do estado atual em " + paths.Backup + "\n");
    } else {
      term.Write("  Sem copia de seguranca do estado atual (--no-safety-copy)\n");
    }
    // The dry run leaves here, before a Restorer exists, so its output rests on the verified
    // report and the flags alone.
    return {};
  }
  if (!notHeld.empty()) term.Write(notHeld);

  // After the last question: a prompt ends on Ctrl-C as it always does.
  backup::InterruptGuard guard;
  // Gets the configuration loaded before the restore, so replacing qor.yml midway does not change
  // the values it works with.
  backup::Restorer restorer(cfg, config::PathsUnder(ctx.paths.Qor), setup::ServiceDirsUnder(ctx.paths.Zolt), ctx.runner,
                            ctx.clock, ctx.logger, {Version(), hostName()});
  std::string safety;
  // Keeps the path outside the result: a failed run returns an error and no result, and the
  // operator still has to learn where the copy is. `safety` is held by reference and is declared
  // before the run for that reason.
  restorer.OnSafetyCopy([&safety](const std::string& p) { safety = p; });
  restorer.OnStep([&progress](std::string_view step) { progress.Step(step); });
  restorer.SetProgress([&progress](uint64_t done, uint64_t total) { progress.Bytes(done, total); });
  ui::Spinner sp("Restaurando backup...", term);
  if (!progress.live()) sp.Start();
  // Takes the same open file and the report made from it, so the archive is not looked up by name
  // again.
  auto res = restorer.Run(*file, report, req);
  progress.Clear();
  if (!res) {
    sp.Stop(false);
    if (!safety.empty()) term.Write("Copia de seguranca do estado anterior: " + safety + "\n");
    // After an interruption both facts are kept: the interruption is the cause, and the restorer's
    // message says what it was doing when it stopped.
    if (auto s = backup::InterruptGuard::Check(); !s) return Fail(Wrap(s.error(), res.error().message()));
    return Fail(res.error());
  }
  sp.Stop(true);
  // An empty path means there is no copy to offer, so the undo command is left out.
  if (!res->safety_copy.empty()) {
    term.Write("\nCopia de seguranca do estado anterior: " + res->safety_copy + "\n");
    term.Write("Para desfazer: qorctl restore " + res->safety_copy + " --all\n");
  }
  // Lists what the restorer says it restored, not what was selected above.
  term.Write("\nRestaurado: " + partNames(res->restored) + "\n");
  if (!notHeld.empty()) term.Write("Nao restaurado, ausente do backup: " + partNames(absent) + "\n");
  if (!report.manifest) term.Write("Backup sem manifesto: a integridade dos arquivos nao foi conferida.\n");
  term.Write("\nRestore concluido. Reinicie os servicos: qorctl restart\n");
  return {};
}

}  // namespace

Status runRestore(Context& ctx, const Args& args, const RestoreFlags& flags) {
  bool documented = false;  // the verify document, which carries its own failure
  // Every failure of restoreCommand passes through here, so errors found before the archive is
  // opened, such as a wrong argument count, also reach the JSON output.
  auto st = restoreCommand(ctx, args, flags, documented);
  // With --json a script reads standard output: the failure is there too.
  if (!st && flags.json && !documented) ctx.terminal.Write(backup::ErrorJSON(st.error()));
  return st;
}

}  // namespace qor::cmd
