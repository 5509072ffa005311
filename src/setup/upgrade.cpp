// The upgrade's steps: render the new Compose files from the plan, stage
// them, pull, compare with what runs, check room, back up, then recreate
// stack by stack and roll back a stack that does not come up healthy.

#include "setup/upgrade.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "compose/generator.hpp"
#include "service/manager.hpp"
#include "service/stack_health.hpp"
#include "service/upgrade_plan.hpp"
#include "setup/apply.hpp"
#include "setup/deploy_plan.hpp"
#include "setup/directories.hpp"
#include "ui/spinner.hpp"

namespace qor::setup {

using base::Context;
using WaitHealthy = std::function<Status(service::Manager& mgr, const std::string& stack)>;

namespace {

// A tag no release carries: rendering a stack with it shows which images
// follow the platform's tag.
constexpr const char* kProbeTag = "0-qor-upgrade-probe";
// Lines of a failed container's log shown in the report.
constexpr int kLogTail = 20;

std::string display(const std::string& stack) { return base::Stacks().DisplayName(stack); }

// One phase inside a spinner: failed or succeeded by its outcome.
Status phase(Context& ctx, const std::string& message, const std::function<Status()>& op) {
  ui::Spinner sp(message, ctx.terminal);
  sp.Start();
  auto st = op();
  sp.Stop(st.has_value());
  return st;
}

// What the upgrade knows and decides about one installed stack.
struct StackWork {
  std::string name;     // the stack
  std::string file;     // the installed Compose file
  std::string staged;   // the new one, next to it, until it replaces it
  std::string current;  // text of the installed file
  std::string next;     // text of the new one
  std::set<std::string> platform;
  service::StackFacts facts;
  service::StackPlan plan;
  bool built = false;  // its images were built here: never pulled on the way up

  const std::string& stack() const { return name; }
  std::string project() const { return compose::ProjectName(name); }
};

// A file as it was before the upgrade wrote it.
struct SavedFile {
  std::string path;
  bool existed = false;
  std::string text;
};

Result<SavedFile> saveFile(const std::string& path) {
  SavedFile f{path, false, ""};
  if (!base::PathExists(path)) return f;
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrapf(text.error(), "lendo {}: ", path));
  f.existed = true;
  f.text = std::move(*text);
  return f;
}

// Puts every saved file back as it was; the first failure is returned after
// all were tried.
Status restoreFiles(const std::vector<SavedFile>& files) {
  Status first;
  for (const auto& f : files) {
    Status st;
    if (f.existed) {
      st = base::WriteFile(f.path, f.text, 0600);
    } else if (base::PathExists(f.path) && std::remove(f.path.c_str()) != 0) {
      st = Fail(ErrnoError(errno, "remove", f.path));
    }
    if (!st && first) first = Fail(Wrapf(st.error(), "restaurando {}: ", f.path));
  }
  return first;
}

std::string stagedPath(const std::string& configDir, const std::string& stack) {
  return base::JoinPath(configDir, "." + base::ComposeFileNameOf(stack) + ".upgrade");
}

// Removes the staged files on every way out.
struct StagedFiles {
  std::vector<std::string> paths;
  ~StagedFiles() {
    for (const auto& p : paths) std::remove(p.c_str());
  }
};

// The stack's Compose file as the deployment plan renders it from `cfg`.
Result<std::string> planCompose(const config::Config& cfg, const std::string& stack, const base::HostPaths& paths) {
  auto files = setup::StackFiles(cfg, stack, paths);
  if (!files) return Fail(files.error());
  for (auto& f : *files) {
    if (f.kind == setup::FileKind::Compose) return std::move(f.text);
  }
  return Fail(Errorf("a stack {} nao tem arquivo Compose", stack));
}

// The containers of a stack and the images they run.
Status gatherFacts(service::Manager& mgr, StackWork& w, log::Logger& logger) {
  auto rows = mgr.Docker().ComposePSAll(w.file, w.project());
  if (!rows) return Fail(Wrapf(rows.error(), "listando containers de {}: ", w.stack()));
  std::vector<std::string> names;
  for (const auto& r : *rows) {
    const std::string svc = r.Service.empty() ? r.Name : r.Service;
    w.facts.containers.emplace(svc, r.Name);
    names.push_back(r.Name);
  }
  auto info = mgr.Docker().InspectContainers(names);
  if (!info) {
    logger.Debug("imagens dos containers desconhecidas", {{"stack", w.stack()}, {"error", info.error()}});
    return {};
  }
  for (const auto& i : *info) w.facts.running[i.Name] = i.Image;
  return {};
}

// The local image of every reference the new file names.
void lookImages(service::Manager& mgr, StackWork& w) {
  auto services = service::ComposeServices(w.next);
  if (!services) return;
  for (const auto& s : *services) {
    if (s.image.empty() || w.facts.images.count(s.image) > 0) continue;
    if (auto id = mgr.Docker().ImageID(s.image)) w.facts.images[s.image] = *id;
  }
}

Status plan(StackWork& w, bool unknownChanges) {
  auto p = service::PlanStack(w.stack(), w.current, w.next, w.platform, w.facts, unknownChanges);
  if (!p) return Fail(p.error());
  w.plan = std::move(*p);
  return {};
}

// Services outside the platform's images would change: that is a change of
// configuration, which apply makes (and guards), never an upgrade.
Status checkBlocked(const std::vector<StackWork>& work) {
  std::vector<std::string> items;
  for (const auto& w : work) {
    for (const auto* s : w.plan.Blocked()) {
      items.push_back(fmt::format("{} ({})", s->service, service::BlockReason(*s)));
    }
  }
  if (items.empty()) return {};
  return Fail(
      Errorf("o upgrade nao recria bancos de dados, cache, armazenamento nem o balancer, e a configuracao "
             "atual mudaria: {}. Aplique a configuracao antes ('qorctl apply --dry-run' e 'qorctl apply') "
             "e rode o upgrade de novo",
             base::Join(items, ", ")));
}

std::string shortID(const std::string& id) {
  std::string s = id.starts_with("sha256:") ? id.substr(7) : id;
  return s.substr(0, 12);
}

// The images a plan changes, one line each: "from -> to".
std::vector<std::string> imageChanges(const service::StackPlan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.services) {
    if (!s.platform || !s.imageChanged || s.fromImage.empty()) continue;
    std::string line = s.fromImage != s.toImage
                           ? fmt::format("{} -> {}", s.fromImage, s.toImage)
                           : fmt::format("{} ({} -> {})", s.toImage, s.fromID.empty() ? "?" : shortID(s.fromID),
                                         s.toID.empty() ? "?" : shortID(s.toID));
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
  }
  return out;
}

void printDryRun(Context& ctx, const std::vector<StackWork>& work, const std::string& previous,
                 const std::string& target) {
  auto& term = ctx.terminal;
  if (previous != target) {
    term.Print("Upgrade (--dry-run): tag {} -> {}; nada sera alterado.\n", previous, target);
  } else {
    term.Print("Upgrade (--dry-run): mesma tag {}; nada sera alterado.\n", target);
  }
  bool unknown = false;
  for (const auto& w : work) {
    term.Print("\n=== {} ===\n", display(w.stack()));
    const auto images = imageChanges(w.plan);
    const auto recreated = w.plan.Recreated();
    const auto blocked = w.plan.Blocked();
    for (const auto& s : w.plan.services) unknown = unknown || s.idUnknown;
    if (images.empty() && recreated.empty() && blocked.empty()) {
      term.Write("  Nenhuma mudanca.\n");
      continue;
    }
    if (!images.empty()) {
      term.Write("  Imagens:\n");
      for (const auto& l : images) term.Print("    {}\n", l);
    }
    if (!recreated.empty()) term.Print("  Containers recriados: {}\n", base::Join(recreated, ", "));
    for (const auto* s : blocked) term.Print("  Bloqueado: {} ({})\n", s->service, service::BlockReason(*s));
  }
  if (unknown) {
    term.Write(
        "\nImagens com a mesma tag so sao comparadas com o registry no upgrade (o --dry-run nao baixa imagens).\n");
  }
}

// The nearest existing directory at or above `path`.
std::string existingAncestor(std::string path) {
  while (!path.empty() && path != "/" && !base::IsDirectory(path)) path = base::DirName(path);
  return path.empty() ? "/" : path;
}

std::string gib(uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(platform::kGiB));
}

Status checkRoom(const std::vector<std::string>& paths, const UpgradeSeams& seams, log::Logger& logger) {
  for (const auto& p : paths) {
    const std::string at = existingAncestor(p);
    auto space = seams.disk_space(at);
    if (!space) {
      logger.Warn("espaco livre nao medido", {{"path", at}, {"error", space.error()}});
      continue;
    }
    if (space->free_bytes < kUpgradeMinFree) {
      return Fail(
          Errorf("espaco insuficiente em {}: {} livres (minimo {})", p, gib(space->free_bytes), gib(kUpgradeMinFree)));
    }
  }
  return {};
}

// A container that did not come up, with the last lines it wrote.
struct FailedContainer {
  std::string stack;
  service::Problem problem;
  std::string logs;
};

std::vector<FailedContainer> failedContainers(service::Manager& mgr, const std::string& stack) {
  std::vector<FailedContainer> out;
  auto statuses = mgr.StackStatuses({stack});
  if (statuses.empty()) return out;
  for (const auto& p : service::Problems(statuses.front())) {
    FailedContainer f{stack, p, ""};
    if (!p.missing) {
      auto logs = mgr.Docker().ContainerLogs(p.name, kLogTail);
      f.logs = logs ? *logs : "(logs indisponiveis: " + logs.error().message() + ")";
    }
    out.push_back(std::move(f));
  }
  return out;
}

void printFailed(Context& ctx, const std::vector<FailedContainer>& failed) {
  auto& term = ctx.terminal;
  for (const auto& f : failed) {
    term.Print("  - {}\n", f.problem.Describe());
    for (const auto& line : base::SplitLines(base::TrimSpace(f.logs))) term.Print("      | {}\n", line);
  }
}

// Brings one stack up and waits until it is healthy.
Status upAndWait(Context& ctx, service::Manager& mgr, const WaitHealthy& wait, const std::string& stack, bool noPull,
                 const std::string& progress, const std::string& done) {
  ui::Spinner sp(progress, ctx.terminal);
  sp.Start();
  if (auto st = mgr.Up(stack, noPull); !st) {
    sp.Stop(false);
    return st;
  }
  sp.StopWithMessage(true, done);
  return wait(mgr, stack);
}

struct Upgrade {
  Context& ctx;
  config::Config& cfg;
  service::Manager& mgr;
  const WaitHealthy& wait;
  std::vector<StackWork>& work;
  std::string previous;
  std::string target;
  std::string backupPath;
  std::vector<SavedFile> saved;

  std::string tagText() const { return fmt::format("a tag {}", target); }

  // The files the upgrade writes, read before it writes any.
  Status saveFiles(bool newTag) {
    if (newTag) {
      auto f = saveFile(ctx.config_path);
      if (!f) return Fail(f.error());
      saved.push_back(std::move(*f));
    }
    for (const auto& w : work) {
      auto f = saveFile(w.file);
      if (!f) return Fail(f.error());
      saved.push_back(std::move(*f));
    }
    for (const auto& row : setup::ServiceDirsUnder(ctx.paths.Zolt)) {
      bool ours =
          std::any_of(work.begin(), work.end(), [&row](const StackWork& w) { return w.stack() == row.StackName; });
      if (!ours) continue;
      auto f = saveFile(setup::EnvFilePath(row));
      if (!f) return Fail(f.error());
      saved.push_back(std::move(*f));
    }
    return {};
  }

  // The new tag into the configuration, the new Compose files and the .env
  // files rendered from the same configuration.
  Status writeFiles(bool newTag) {
    if (newTag) {
      cfg.Platform.ImageTag = target;
      if (auto st = config::Save(cfg, ctx.config_path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
      ctx.terminal.Print("Tag atualizada para: {}\n", target);
    }
    // The plan's Compose and .env files of the stacks upgraded; their units
    // and the balancer's files do not follow the tag.
    std::vector<std::string> names;
    for (const auto& w : work) names.push_back(w.stack());
    auto plan = setup::DeployPlan(cfg, names, ctx.paths);
    if (!plan) return Fail(plan.error());
    std::erase_if(*plan, [](const setup::StackFile& f) {
      return f.kind != setup::FileKind::Compose && f.kind != setup::FileKind::Env;
    });
    auto files = setup::CompareWithDisk(std::move(*plan));
    if (!files) return Fail(files.error());
    const setup::ApplyOptions opts{.runner = ctx.runner, .logger = ctx.logger, .paths = ctx.paths};
    return setup::WriteChanges(*files, opts);
  }

  // The previous tag and images back, then the stacks that were touched up
  // again on them. Returns whether they all came up healthy.
  bool rollback(const std::vector<StackWork*>& touched) {
    auto& term = ctx.terminal;
    term.Print("\n{} Voltando para a tag {} e as imagens anteriores...\n", term.WarnMark(), previous);
    auto st = phase(ctx, fmt::format("Restaurando a tag {} na configuracao e nos arquivos Compose...", previous),
                    [this] { return restoreFiles(saved); });
    if (!st) ctx.logger.Warn("arquivos nao restaurados", {{"error", st.error()}});
    cfg.Platform.ImageTag = previous;
    // A tag pulled again now names the new image: the one each container
    // ran gets it back, so that Compose recreates from the previous images.
    for (auto* w : touched) {
      for (const auto& s : w->plan.services) {
        if (!s.platform || s.fromID.empty() || s.fromImage.empty()) continue;
        if (auto t = mgr.Docker().TagImage(s.fromID, s.fromImage); !t) {
          ctx.logger.Warn("imagem anterior nao restaurada", {{"image", s.fromImage}, {"error", t.error()}});
        }
      }
    }
    bool healthy = st.has_value();
    for (auto* w : touched) {
      auto up = upAndWait(ctx, mgr, wait, w->stack(), true,
                          fmt::format("Recriando {} com as imagens anteriores...", display(w->stack())),
                          fmt::format("{} recriado com as imagens anteriores", display(w->stack())));
      if (!up) {
        healthy = false;
        ctx.logger.Warn("rollback nao ficou healthy", {{"stack", w->stack()}, {"error", up.error()}});
      }
    }
    return healthy;
  }

  std::string restoreHint() const {
    if (backupPath.empty()) return "  Nao ha backup deste upgrade (--no-backup).\n";
    return fmt::format("  Para voltar ao estado de antes do upgrade:\n    qorctl restore {} --config --db\n",
                       backupPath);
  }

  Status fail(const std::vector<StackWork*>& touched, const std::string& stack, const Error& cause) {
    auto& term = ctx.terminal;
    const auto failed = failedContainers(mgr, stack);
    term.Print(
        "\n{} {}\n",
        term.Styled(base::Style::Failure, fmt::format("✗ {} nao ficou healthy com {}:", display(stack), tagText())),
        cause.message());
    printFailed(ctx, failed);

    std::vector<std::string> names;
    for (const auto& f : failed) names.push_back(f.problem.name);
    const bool ok = rollback(touched);

    if (ok) {
      term.Print("\n{}\n", term.Styled(base::Style::Warning, "⚠ Upgrade desfeito."));
      term.Print("  Containers que falharam: {}\n", names.empty() ? "-" : base::Join(names, ", "));
      term.Print("  Tag em execucao: {} (imagens anteriores, healthy)\n", previous);
      if (!backupPath.empty()) term.Print("  Backup de antes do upgrade: {}\n", backupPath);
      return Fail(Errorf("upgrade para {} desfeito: {} nao ficou healthy", tagText(), display(stack)));
    }
    std::vector<std::string> still;
    for (auto* w : touched) {
      for (const auto& f : failedContainers(mgr, w->stack())) still.push_back(f.problem.Describe());
    }
    term.Print("\n{}\n", term.Styled(base::Style::Failure, fmt::format("✗ O rollback tambem nao ficou healthy: {}",
                                                                       still.empty() ? "-" : base::Join(still, ", "))));
    term.Print("  A plataforma pode estar fora do ar. Tag configurada: {}\n", previous);
    term.Write(restoreHint());
    return Fail(Errorf("upgrade para {} falhou e o rollback para a tag {} nao ficou healthy", tagText(), previous));
  }

  Status run() {
    auto& term = ctx.terminal;
    const bool newTag = previous != target;
    if (auto st = saveFiles(newTag); !st) return st;
    if (auto st = writeFiles(newTag); !st) {
      if (auto r = restoreFiles(saved); !r) ctx.logger.Warn("arquivos nao restaurados", {{"error", r.error()}});
      cfg.Platform.ImageTag = previous;
      return Fail(Wrapf(st.error(), "nada foi recriado; arquivos anteriores restaurados: "));
    }
    // Stack by stack, infrastructure first: a stack that fails leaves the
    // later ones as they were.
    std::vector<StackWork*> touched;
    for (auto& w : work) {
      if (!w.plan.Changes()) continue;
      touched.push_back(&w);
      const auto recreated = w.plan.Recreated();
      auto st = upAndWait(ctx, mgr, wait, w.stack(), w.built, fmt::format("Atualizando {}...", display(w.stack())),
                          fmt::format("{} atualizado: {}", display(w.stack()), base::Join(recreated, ", ")));
      if (!st) return fail(touched, w.stack(), st.error());
    }
    term.Write("\n" + term.Styled(base::Style::Success, "Upgrade concluido!") + "\n");
    if (!backupPath.empty()) term.Print("  Backup de antes do upgrade: {}\n", backupPath);
    return {};
  }
};

}  // namespace

Status RunUpgrade(Context& ctx, config::Config& cfg, const UpgradeRequest& req, const UpgradeSeams& seams) {
  auto mgr = service::NewManager(cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  // An upgrade moves installed stacks to new images; it never installs one
  // (no .env files, no unit, no balancer files would come with it).
  std::vector<StackWork> work;
  for (const auto* s : req.stacks) {
    const std::string stack(s->Stack);
    const std::string file = mgr->composeFile(stack);
    if (!base::PathExists(file)) continue;
    StackWork w;
    w.name = stack;
    w.file = file;
    w.staged = stagedPath(mgr->configDir(), stack);
    work.push_back(std::move(w));
  }
  if (req.named && work.empty()) {
    return Fail(Errorf("stack {} nao esta instalada (use 'qorctl install')", req.stacks.front()->Stack));
  }
  if (work.empty()) return Fail(Error("nenhuma stack instalada para atualizar (use 'qorctl install')"));

  const std::string previous = cfg.Platform.ImageTag;
  const std::string target = req.version.empty() ? previous : req.version;
  config::Config nextCfg = cfg;
  nextCfg.Platform.ImageTag = target;
  config::Config probeCfg = cfg;
  probeCfg.Platform.ImageTag = kProbeTag;

  // The new Compose files, rendered in memory and compared with the installed
  // ones and with what runs.
  auto render = [&]() -> Status {
    for (auto& w : work) {
      auto current = base::ReadFile(w.file);
      if (!current) return Fail(Wrapf(current.error(), "lendo {}: ", w.file));
      w.current = std::move(*current);
      auto next = planCompose(nextCfg, w.stack(), ctx.paths);
      if (!next) return Fail(next.error());
      w.next = std::move(*next);
      auto other = planCompose(probeCfg, w.stack(), ctx.paths);
      if (!other) return Fail(other.error());
      auto platform = service::PlatformServices(w.next, *other);
      if (!platform) return Fail(Wrapf(platform.error(), "compose da stack {}: ", w.stack()));
      w.platform = std::move(*platform);
      if (auto st = gatherFacts(*mgr, w, ctx.logger); !st) return st;
    }
    return {};
  };

  if (req.dry_run) {
    if (auto st = render(); !st) return Fail(st.error());
    for (auto& w : work) {
      lookImages(*mgr, w);
      if (auto st = plan(w, false); !st) return Fail(st.error());
    }
    printDryRun(ctx, work, previous, target);
    return checkBlocked(work);
  }

  StagedFiles staged;
  // Nothing so far has changed anything: a failure says so.
  auto unchanged = [&](const Error& cause) -> Status {
    if (previous == target) return Fail(cause);
    return Fail(Error(fmt::format("tag {} nao aplicada (nada foi alterado): {}", target, cause.message()), cause));
  };
  auto stage = [&]() -> Status {
    if (auto st = render(); !st) return st;
    for (auto& w : work) {
      if (w.platform.empty()) continue;
      if (auto st = base::WriteFile(w.staged, w.next, 0640); !st)
        return Fail(Wrapf(st.error(), "escrevendo {}: ", w.staged));
      staged.paths.push_back(w.staged);
    }
    return {};
  };
  if (auto st = phase(ctx, "Regenerando Docker Compose files...", stage); !st) return unchanged(st.error());

  {
    auto current = std::make_unique<ui::Spinner>("Baixando novas imagens...", ctx.terminal);
    current->Start();
    auto onBuild = [&current, &ctx](const std::string& stack) {
      current->StopWithMessage(false, fmt::format("Pull falhou para {} — imagem nao encontrada no registry", stack));
      current = std::make_unique<ui::Spinner>(
          fmt::format("Construindo imagens localmente para {} (isso pode demorar)...", stack), ctx.terminal);
      current->Start();
    };
    Status pulled;
    for (auto& w : work) {
      // Only the platform's images: a database, cache or object store image
      // pulled here would have Compose recreate that container.
      if (w.platform.empty()) continue;
      std::vector<std::string> services(w.platform.begin(), w.platform.end());
      auto built = mgr->PullOrBuildFile(onBuild, w.stack(), w.staged, services);
      if (!built) {
        pulled = Fail(built.error());
        break;
      }
      w.built = *built;
    }
    current->Stop(pulled.has_value());
    if (!pulled) return unchanged(pulled.error());
  }

  for (auto& w : work) {
    lookImages(*mgr, w);
    if (auto st = plan(w, true); !st) return unchanged(st.error());
  }
  if (auto st = checkBlocked(work); !st) return unchanged(st.error());
  const bool changes = std::any_of(work.begin(), work.end(), [](const StackWork& w) { return w.plan.Changes(); });
  if (!changes) {
    ctx.terminal.Write("\nNenhuma imagem mudou: nenhum container foi recriado.\n");
    return {};
  }

  auto room = [&]() -> Status {
    std::vector<std::string> paths;
    if (!req.no_backup) paths.push_back(config::PathsUnder(ctx.paths.Qor).Backup);
    auto root = mgr->Docker().DockerRootDir();
    if (root && !root->empty() && root->front() == '/') {
      paths.push_back(*root);
    } else {
      ctx.logger.Warn("diretorio de dados do Docker desconhecido; espaco nao verificado");
    }
    return checkRoom(paths, seams, ctx.logger);
  };
  if (auto st = phase(ctx, "Verificando espaco em disco...", room); !st) return unchanged(st.error());

  Upgrade up{ctx, cfg, *mgr, req.wait_healthy, work, previous, target, "", {}};
  if (req.no_backup) {
    ctx.terminal.Write(ctx.terminal.WarnMark() +
                       " Sem backup antes do upgrade (--no-backup): configuracao e bancos ficam sem copia.\n");
  } else {
    // Before the spinner's thread: an interrupt stops the backup's children
    // and lets its work directory go.
    auto guard = seams.hold_interrupts ? seams.hold_interrupts() : nullptr;
    ui::Spinner sp("Fazendo backup da configuracao e dos bancos de dados...", ctx.terminal);
    sp.Start();
    auto archive = seams.backup(ctx, cfg);
    if (!archive) {
      sp.Stop(false);
      return unchanged(Wrapf(archive.error(), "backup antes do upgrade: "));
    }
    sp.StopWithMessage(true, "Backup salvo em: " + *archive);
    up.backupPath = *archive;
  }
  return up.run();
}

}  // namespace qor::setup
