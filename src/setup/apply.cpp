#include "setup/apply.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "setup/directories.hpp"
#include "setup/text_diff.hpp"
#include "systemd/manager.hpp"
#include "ui/spinner.hpp"

namespace qor::setup {

namespace {

// What is on disk at `path`. Anything but a regular file (nothing, or the
// directory Docker leaves where a bind-mounted file was missing) is missing.
Status readCurrent(PlannedFile& f) {
  if (!base::IsRegularFile(f.path)) return {};
  auto text = base::ReadFile(f.path);
  if (!text) return Fail(Wrapf(text.error(), "lendo {}: ", f.path));
  f.exists = true;
  f.current = std::move(*text);
  return {};
}

std::optional<ServiceDir> rowOf(const std::string& zolt, const std::string& stack) {
  for (auto& row : ServiceDirsUnder(zolt)) {
    if (row.StackName == stack) return row;
  }
  return std::nullopt;
}

std::string balancerDir(const base::HostPaths& paths) { return base::JoinPath(paths.ConfigDir(), "traefik"); }

}  // namespace

bool ApplyPlan::Changed() const {
  return std::any_of(files.begin(), files.end(), [](const PlannedFile& f) { return f.Changed(); });
}

std::vector<std::string> ApplyPlan::StacksToRecreate() const {
  std::vector<std::string> out;
  for (const auto& stack : stacks) {
    for (const auto& f : files) {
      if (f.stack == stack && f.kind != FileKind::Unit && f.Changed()) {
        out.push_back(stack);
        break;
      }
    }
  }
  return out;
}

bool ApplyPlan::BalancerRestart() const {
  return std::any_of(files.begin(), files.end(), [](const PlannedFile& f) {
    return f.kind == FileKind::Balancer && f.Changed() && base::BaseName(f.path) == "traefik.yml";
  });
}

Result<std::vector<PlannedFile>> CompareWithDisk(std::vector<StackFile> files) {
  std::vector<PlannedFile> out;
  out.reserve(files.size());
  for (auto& file : files) {
    PlannedFile f;
    static_cast<StackFile&>(f) = std::move(file);
    if (auto st = readCurrent(f); !st) return Fail(st.error());
    out.push_back(std::move(f));
  }
  return out;
}

Result<ApplyPlan> PlanApply(const config::Config& cfg, const std::vector<std::string>& stacks,
                            const ApplyOptions& opts) {
  auto files = DeployPlan(cfg, stacks, opts.paths);
  if (!files) return Fail(files.error());
  auto compared = CompareWithDisk(std::move(*files));
  if (!compared) return Fail(compared.error());
  ApplyPlan plan;
  for (const auto& def : base::Stacks().All()) {
    if (std::find(stacks.begin(), stacks.end(), def.Stack) != stacks.end()) plan.stacks.emplace_back(def.Stack);
  }
  plan.files = std::move(*compared);
  FindSecretChanges(plan);
  return plan;
}

std::string DescribeChanges(const config::Config& cfg, const ApplyPlan& plan) {
  // The old files hold the secrets being replaced: those are masked too.
  SecretMask mask(cfg);
  for (const auto& f : plan.files) mask.AddValuesFrom(f.current);

  std::string out;
  for (const auto& f : plan.files) {
    if (!f.Changed()) continue;
    out += fmt::format("\n{} ({}{})\n", base::Terminal::Styled(base::Style::Bold, f.path), KindWord(f.kind),
                       f.exists ? "" : ", novo");
    if (f.kind == FileKind::Env) {
      std::string keys = EnvChanges(f.current, f.text, mask);
      out += keys.empty() ? "  (apenas comentarios)\n" : keys;
      continue;
    }
    out += UnifiedDiff(f.exists ? f.current : "", f.text, f.exists ? f.path : "/dev/null", f.path, mask);
  }
  return out;
}

namespace {

// One changed file, written and flushed under its temporary name, waiting
// to take its place.
struct Staged {
  const PlannedFile* file;
  base::AtomicFile tmp;
  std::string target;  // where it lands: the file a link at the name points to
};

// The one way the plan's files are written: to a temporary name next to
// the file, over a link at the name rather than through it; a file there
// keeps its mode and owner.
Result<base::AtomicFile> createOwned(const std::string& path, mode_t mode) {
  return base::AtomicFile::Create(path, mode, {.follow_link = false});
}

// Everything about writing the changed files that can fail, before anything
// else changes: directories, the temporary files, their data on disk.
Result<std::vector<Staged>> stageFiles(const std::vector<PlannedFile>& files) {
  std::vector<Staged> out;
  for (const auto& f : files) {
    if (!f.Changed()) continue;
    const std::string dir = base::DirName(f.path);
    if (auto st = base::MkdirAll(dir, f.dir_mode); !st) {
      return Fail(Wrapf(st.error(), "criando diretorio {}: ", dir));
    }
    // Docker leaves an empty directory where a bind-mounted file was
    // missing; the balancer cannot start until a file replaces it.
    if (f.kind == FileKind::Balancer && base::IsDirectory(f.path)) {
      if (auto st = base::RemoveAll(f.path); !st) {
        return Fail(Wrapf(st.error(), "removendo o diretorio no lugar de {}: ", f.path));
      }
    }
    auto tmp = createOwned(f.path, f.mode);
    if (!tmp) return Fail(Wrapf(tmp.error(), "escrevendo {}: ", f.path));
    if (auto st = tmp->Write(f.text); !st) return Fail(Wrapf(st.error(), "escrevendo {}: ", f.path));
    // A full disk shows here rather than when the file takes its place.
    if (::fsync(tmp->fd()) != 0) return Fail(Wrapf(ErrnoError(errno, "sync", f.path), "escrevendo {}: ", f.path));
    std::string target = tmp->target();
    out.push_back(Staged{&f, std::move(*tmp), std::move(target)});
  }
  return out;
}

// What putting the staged files in place left: the files now in place, in
// order, and the first failure (with the file it hit).
struct Committed {
  std::vector<const Staged*> placed;
  const Staged* failed = nullptr;
  std::optional<Error> error;
};

Committed commitFiles(std::vector<Staged>& staged, const ApplyOptions& opts) {
  Committed out;
  bool balancer = false;
  for (auto& s : staged) {
    if (auto st = s.tmp.Commit(); !st) {
      out.failed = &s;
      out.error = Wrapf(st.error(), "gravando {}: ", s.file->path);
      return out;
    }
    out.placed.push_back(&s);
    const PlannedFile& f = *s.file;
    switch (f.kind) {
      case FileKind::Env: {
        auto row = rowOf(opts.paths.Zolt, f.stack);
        opts.logger.Info(".env escrito", {{"service", row ? row->Key : f.stack}, {"path", f.path}});
        break;
      }
      case FileKind::Compose: opts.logger.Info("compose gerado", {{"stack", f.stack}, {"path", f.path}}); break;
      case FileKind::SwarmStack:
        opts.logger.Info("stack do swarm gerada", {{"stack", f.stack}, {"path", f.path}});
        break;
      case FileKind::Balancer: balancer = true; break;
      case FileKind::Unit:
        opts.logger.Info("unit instalada", {{"unit", base::BaseName(f.path)}, {"path", f.path}});
        break;
    }
  }
  if (balancer) opts.logger.Info("traefik config gerado", {{"path", balancerDir(opts.paths)}});
  return out;
}

// Gives the files put in place their previous contents back (a file that
// was missing goes again), last first; returns those that keep the new ones.
std::vector<const PlannedFile*> restoreFiles(const Committed& c, log::Logger& logger) {
  std::vector<const PlannedFile*> kept;
  for (auto it = c.placed.rbegin(); it != c.placed.rend(); ++it) {
    const Staged& s = **it;
    Status st;
    if (s.file->exists) {
      st = [&]() -> Status {
        auto back = createOwned(s.target, s.file->mode);
        if (!back) return Fail(back.error());
        if (auto w = back->Write(s.file->current); !w) return w;
        return back->Commit();
      }();
    } else if (::unlink(s.target.c_str()) != 0 && errno != ENOENT) {
      st = Fail(ErrnoError(errno, "unlink", s.target));
    }
    if (!st) {
      logger.Error("arquivo nao voltou ao conteudo anterior", {{"path", s.file->path}, {"error", st.error()}});
      kept.push_back(s.file);
    }
  }
  return kept;
}

// Reloads systemd once when a unit was put in place and enables each unit
// of `units`, as install does.
Status enableUnits(const std::vector<const PlannedFile*>& units, bool written, const ApplyOptions& opts) {
  systemd::Manager systemctl(opts.runner, opts.logger);
  bool reloaded = !written;
  for (const PlannedFile* f : units) {
    const std::string file = base::BaseName(f->path);
    const std::string unit = file.ends_with(".service") ? file.substr(0, file.size() - 8) : file;
    if (!reloaded) {
      if (auto st = systemctl.DaemonReload(); !st) return Fail(Wrapf(st.error(), "instalando unit {}: ", file));
      reloaded = true;
    }
    if (auto st = systemctl.Enable(unit); !st) return Fail(Wrapf(st.error(), "instalando unit {}: ", file));
  }
  return {};
}

// The units to enable once every file is in place.
Status enableAfter(const std::vector<PlannedFile>& files, const std::vector<Staged>& staged, EnableUnits which,
                   const ApplyOptions& opts) {
  std::vector<const PlannedFile*> written;
  for (const auto& s : staged) {
    if (s.file->kind == FileKind::Unit) written.push_back(s.file);
  }
  if (which == EnableUnits::Written) return enableUnits(written, !written.empty(), opts);
  std::vector<const PlannedFile*> all;
  for (const auto& f : files) {
    if (f.kind == FileKind::Unit) all.push_back(&f);
  }
  return enableUnits(all, !written.empty(), opts);
}

std::string pathList(const std::vector<const PlannedFile*>& files) {
  std::vector<std::string> paths;
  for (const auto* f : files) paths.push_back(f->path);
  return base::Join(paths, ", ");
}

// Puts the staged files in place; when one cannot take its place, undoes
// what it can (files first, then the passwords in `changed`) and says
// exactly what it could not.
Status placeFiles(std::vector<Staged>& staged, const std::vector<SecretChange>& changed, const ApplyOptions& opts) {
  Committed c = commitFiles(staged, opts);
  if (!c.error) return {};

  const std::vector<const PlannedFile*> kept = restoreFiles(c, opts.logger);
  // A database goes back to its previous password only when no file keeps
  // the new one: a database and files that disagree are worse than a
  // change half made that the next apply finishes.
  std::vector<const SecretChange*> stillNew;
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    if (!kept.empty()) {
      stillNew.insert(stillNew.begin(), &*it);
      continue;
    }
    SecretChange back = *it;
    back.password = back.old_password;
    if (auto st = ChangePostgresPassword(opts.runner, back); !st) {
      opts.logger.Error("senha anterior nao restaurada", {{"container", back.container}, {"error", st.error()}});
      stillNew.insert(stillNew.begin(), &*it);
    }
  }

  if (kept.empty() && stillNew.empty()) {
    std::string undone;
    if (!c.placed.empty()) undone = "os arquivos ja gravados voltaram ao conteudo anterior";
    if (!changed.empty()) {
      std::vector<std::string> names;
      for (const auto& ch : changed) names.push_back(ch.container);
      undone += fmt::format("{}a senha anterior voltou ao PostgreSQL local {}", undone.empty() ? "" : " e ",
                            base::Join(names, ", "));
    }
    return Fail(Wrapf(*c.error, "nada foi alterado{}; corrija a causa e rode 'qorctl apply' de novo: ",
                      undone.empty() ? "" : " (" + undone + ")"));
  }

  // Something stays changed: the host as it is now, and how to finish.
  std::vector<const PlannedFile*> newer = kept;
  std::vector<const PlannedFile*> older;
  for (const auto& s : staged) {
    if (std::find(kept.begin(), kept.end(), s.file) == kept.end()) older.push_back(s.file);
  }
  std::string state = "O host ficou assim:\n";
  std::vector<std::string> stacks;
  for (const auto& ch : changed) {
    const bool isNew = std::find(stillNew.begin(), stillNew.end(), &ch) != stillNew.end();
    if (isNew) {
      state += fmt::format("  - o PostgreSQL local {} tem a senha NOVA do usuario {} (a de {}.password no qor.yml)\n",
                           ch.container, base::Quote(ch.user), ch.key);
      if (std::find(stacks.begin(), stacks.end(), ch.stack) == stacks.end()) stacks.push_back(ch.stack);
    } else {
      state += fmt::format("  - o PostgreSQL local {} voltou a senha anterior do usuario {}\n", ch.container,
                           base::Quote(ch.user));
    }
  }
  if (!newer.empty()) state += "  - com o conteudo novo: " + pathList(newer) + "\n";
  if (!older.empty()) state += "  - ainda com o conteudo anterior: " + pathList(older) + "\n";
  std::string finish =
      stillNew.empty() ? "Para concluir, corrija a causa acima e rode 'qorctl apply': ele grava os arquivos que faltam."
                       : "Para concluir, corrija a causa acima e rode 'qorctl apply': ele leva a senha nova ao banco "
                         "outra vez e grava os arquivos que faltam. Ate la, um container da stack " +
                             base::Join(stacks, ", ") + " que reinicie com os arquivos anteriores nao entra no banco.";
  return Fail(Errorf("{}\n{}{}", c.error->message(), state, finish));
}

}  // namespace

Status WriteChanges(const std::vector<PlannedFile>& files, const ApplyOptions& opts, EnableUnits units) {
  auto staged = stageFiles(files);
  if (!staged) return Fail(staged.error());
  if (auto st = placeFiles(*staged, {}, opts); !st) return st;
  return enableAfter(files, *staged, units, opts);
}

Status ApplyChanges(const ApplyPlan& plan, const ApplyOptions& opts, base::Terminal& term) {
  std::vector<Staged> staged;
  {
    ui::Spinner sp("Preparando os arquivos alterados...", term);
    sp.Start();
    auto st = stageFiles(plan.files);
    sp.Stop(st.has_value());
    if (!st) return Fail(Wrapf(st.error(), "nenhum arquivo foi alterado: "));
    staged = std::move(*st);
  }
  const auto changes = plan.PasswordChanges();
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    ui::Spinner sp(fmt::format("Trocando a senha no PostgreSQL local {}...", change.container), term);
    sp.Start();
    auto st = ChangePostgresPassword(opts.runner, change);
    sp.Stop(st.has_value());
    if (!st) {
      // The databases changed before this one get their old password back,
      // so that they match the files again; one that cannot is named.
      std::string stillNew;
      for (size_t j = 0; j < i; ++j) {
        SecretChange back = changes[j];
        back.password = back.old_password;
        if (auto undone = ChangePostgresPassword(opts.runner, back); !undone) {
          opts.logger.Error("senha anterior nao restaurada",
                            {{"container", back.container}, {"error", undone.error()}});
          stillNew += fmt::format(
              "; o PostgreSQL local {} ficou com a senha NOVA do usuario {} (a de {}.password no "
              "qor.yml), que esse apply leva de novo",
              back.container, base::Quote(back.user), back.key);
        }
      }
      return Fail(Wrapf(st.error(),
                        "nenhum arquivo foi alterado (o banco precisa estar rodando: 'qorctl start {}' e rode o apply "
                        "de novo{}): ",
                        change.stack, stillNew));
    }
  }
  ui::Spinner sp("Gravando arquivos alterados...", term);
  sp.Start();
  auto st = placeFiles(staged, changes, opts);
  if (st) st = enableAfter(plan.files, staged, EnableUnits::Written, opts);
  sp.Stop(st.has_value());
  return st;
}

}  // namespace qor::setup
