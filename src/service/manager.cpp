/*
 * Runs Docker Compose stacks from the compose files under one configuration directory: pulls or
 * builds their images, starts, stops and restarts them, and reports or waits on their state. Names
 * are resolved through the shared stack table, and each stack gets its compose file path and
 * project name before a Docker call is made. PullOrBuild returns the set of stacks built locally,
 * and that set is meant to be handed to Start, which must not pull those again. Status queries put
 * failures to list containers inside the returned rows, while the acting methods return the first
 * error that stops them.
 */
#include "service/manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "images/images.hpp"
#include "service/stack_health.hpp"

namespace qor::service {

namespace {

// Only a definite "no such file" means not installed; any other answer
// (a permission problem, say) lets Compose report what is wrong.
bool composeFileMissing(const std::string& path) {
  // errno is meaningful only after stat has failed, so the order of the two tests below matters.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// An empty configDir is replaced by the default path here only; constructing a Manager directly
// keeps it empty.
Result<Manager> NewManager(const config::Config& /*cfg*/, ManagerOptions opts) {
  if (opts.configDir.empty()) opts.configDir = config::DefaultPaths().Config;
  return Manager(std::move(opts));
}

ManagerOptions ManagerOptionsFrom(base::Context& ctx) {
  return ManagerOptions{
      .runner = ctx.runner,
      .clock = ctx.clock,
      .logger = ctx.logger,
      .configDir = ctx.paths.ConfigDir(),
  };
}

// Keeps the addresses of the logger, clock and runner rather than owning them, so all three must
// outlive the manager. Only configDir is taken over.
Manager::Manager(ManagerOptions opts)
    : logger_(&opts.logger),
      clock_(&opts.clock),
      runner_(&opts.runner),
      configDir_(std::move(opts.configDir)),
      docker_(opts.runner, opts.logger),
      systemd_(opts.runner, opts.logger) {}

std::string Manager::composeFile(const std::string& stack) const { return compose::ComposeFilePath(configDir_, stack); }

// True also when stat fails for a reason other than a missing file, so the later Compose call runs
// and reports the real problem.
bool Manager::IsInstalled(const std::string& stack) const { return !composeFileMissing(composeFile(stack)); }

// Shared loop of Start, Stop and Restart. A stack without a compose file is skipped and does not
// count as a failure; the first failing operation ends the loop, leaving the stacks already
// handled as they are. With A, B, C where B is not installed and C fails, A stays changed and C's
// error is returned.
qor::Status Manager::forEachInstalled(
    const std::vector<std::string>& names, const char* skipMsg, const char* actionMsg,
    const std::function<qor::Status(const base::StackEntry&, const std::string&, const std::string&)>& op) {
  for (const auto* s : base::Stacks().Resolve(names)) {
    const std::string file = composeFile(std::string(s->Stack));
    const std::string project = compose::ProjectName(s->Stack);
    if (composeFileMissing(file)) {
      logger().Debug(skipMsg, {{"stack", s->Stack}, {"compose", file}});
      continue;
    }
    logger().Info(actionMsg, {{"stack", s->Stack}});
    if (auto st = op(*s, file, project); !st) return st;
  }
  return {};
}

// A null `built` means nothing is known to be built locally, so every stack goes through
// ComposeUp.
qor::Status Manager::Start(const BuiltSet* built, const std::vector<std::string>& names) {
  return forEachInstalled(names, "stack nao instalado, ignorando start", "iniciando stack",
                          [&](const base::StackEntry& s, const std::string& file, const std::string& project) {
                            bool wasBuilt = false;
                            if (built) {
                              auto it = built->find(std::string(s.Stack));
                              // A stack absent from the set counts as not built; PullOrBuild only
                              // enters those it built.
                              wasBuilt = it != built->end() && it->second;
                            }
                            // Locally built images exist only here: a pull would fail or replace them.
                            auto st =
                                wasBuilt ? docker_.ComposeUpNoPull(file, project) : docker_.ComposeUp(file, project);
                            if (!st) return qor::Status(Fail(Wrapf(st.error(), "iniciando {}: ", s.Stack)));
                            return qor::Status();
                          });
}

qor::Status Manager::Stop(const std::vector<std::string>& names) {
  return forEachInstalled(names, "stack nao instalado, ignorando stop", "parando stack",
                          [&](const base::StackEntry& s, const std::string& file, const std::string& project) {
                            auto st = docker_.ComposeDown(file, project);
                            if (!st) return qor::Status(Fail(Wrapf(st.error(), "parando {}: ", s.Stack)));
                            return qor::Status();
                          });
}

qor::Status Manager::Restart(const std::vector<std::string>& names) {
  return forEachInstalled(names, "stack nao instalado, ignorando restart", "reiniciando stack",
                          [&](const base::StackEntry& s, const std::string& file, const std::string& project) {
                            auto st = docker_.ComposeRestart(file, project);
                            if (!st) return qor::Status(Fail(Wrapf(st.error(), "reiniciando {}: ", s.Stack)));
                            return qor::Status();
                          });
}

// Fills the part of a status that needs no Docker call. If the file cannot be read the service
// lists stay empty, even though Installed may be true.
StackStatus Manager::declaredOf(const base::StackEntry& s) const {
  const std::string stack(s.Stack);
  StackStatus st{&s, {}, false};
  st.Installed = IsInstalled(stack);
  if (auto text = base::ReadFile(composeFile(stack))) {
    st.OneShot = OneShotServices(*text);
    st.Declared = DeclaredServices(*text);
  }
  return st;
}

// Adds the containers to declaredOf's row with one Compose listing for this stack. A failed
// listing does not fail the call: the message goes into ListError, so an empty Containers can be
// told apart from a stack that has none.
StackStatus Manager::containersOf(const base::StackEntry& s) {
  const std::string stack(s.Stack);
  StackStatus st = declaredOf(s);
  const std::string file = composeFile(stack);
  auto rows = docker_.ComposePSAll(file, compose::ProjectName(stack));
  if (rows) {
    st.Containers = std::move(*rows);
  } else {
    st.ListError = rows.error().message();
    logger().Debug("nao conseguiu listar containers", {{"stack", stack}, {"error", rows.error()}});
  }
  return st;
}

std::vector<StackStatus> Manager::StackStatuses(const std::vector<std::string>& names) {
  std::vector<StackStatus> out;
  for (const auto* s : base::Stacks().Resolve(names)) {
    StackStatus st = containersOf(*s);
    st.SystemdUp = systemd_.IsActive(s->UnitName());
    out.push_back(std::move(st));
  }
  return out;
}

// Gives the same kind of rows as StackStatuses, but lists containers once for all stacks and sorts
// them out by project name, instead of asking Compose per stack.
std::vector<StackStatus> Manager::PlatformStatuses(const std::vector<std::string>& names) {
  const auto rows = base::Stacks().Resolve(names);
  std::vector<StackStatus> out;
  // Returns before the Docker call when no stack was resolved.
  if (rows.empty()) return out;
  auto listed = docker_.ProjectContainers();
  if (!listed) logger().Debug("nao conseguiu listar containers", {{"error", listed.error()}});
  for (const auto* s : rows) {
    StackStatus st = declaredOf(*s);
    if (listed) {
      const std::string project = compose::ProjectName(std::string(s->Stack));
      for (const auto& c : *listed) {
        if (c.Project == project) st.Containers.push_back(c.Status);
      }
    } else {
      // The single listing serves every row, so its failure is repeated in each one.
      st.ListError = listed.error().message();
    }
    st.SystemdUp = systemd_.IsActive(s->UnitName());
    out.push_back(std::move(st));
  }
  return out;
}

// Decides per stack whether to skip, refresh or fetch. When all images are present, a failed pull
// is only a warning and no build is tried; otherwise an error from pullOrBuild ends the whole
// call, and the set gathered so far is not returned.
Result<BuiltSet> Manager::PullOrBuild(const BuildCallback& onBuild, bool live, const std::vector<std::string>& names) {
  BuiltSet built;
  for (const auto* e : base::Stacks().Resolve(names)) {
    const std::string s(e->Stack);
    const std::string file = composeFile(s);
    const std::string project = compose::ProjectName(s);
    if (ImagesPresent(s)) {
      if (presentImages_ == PresentImages::Skip) {
        logger().Info("imagens ja presentes, pull ignorado", {{"stack", s}});
        continue;
      }
      if (auto pulled = docker_.ComposePull(file, project); !pulled) {
        logger().Warn("pull falhou; seguindo com as imagens presentes", {{"stack", s}, {"error", pulled.error()}});
      }
      continue;
    }
    auto b = pullOrBuild(onBuild, live, s, file, {});
    if (!b) return Fail(b.error());
    if (*b) built[s] = true;
  }
  return built;
}

// Unlike PullOrBuild, this tries the pull first and looks for local images only after a failure,
// which may come from the pull or from the build that followed it. False means nothing was built.
Result<bool> Manager::PullOrBuildFile(const BuildCallback& onBuild, const std::string& stack, const std::string& file,
                                      const std::vector<std::string>& services) {
  auto b = pullOrBuild(onBuild, false, stack, file, services);
  // A registry out of reach does not stop a host whose every image is
  // already here (loaded with `images load`): the pull only looked for newer
  // ones under the same references.
  if (!b && imagesPresentIn(file)) {
    logger().Warn("pull falhou; seguindo com as imagens presentes", {{"stack", stack}, {"error", b.error()}});
    return false;
  }
  return b;
}

// Yields false when the pull worked, true when the images were built here, and an error otherwise.
// `services` narrows only the non-live pull: the live pull and the build take the whole file. The
// one caller that can ask for a live pull passes an empty list.
Result<bool> Manager::pullOrBuild(const BuildCallback& onBuild, bool live, const std::string& stack,
                                  const std::string& file, const std::vector<std::string>& services) {
  const std::string project = compose::ProjectName(stack);
  logger().Info("baixando imagens", {{"stack", stack}});
  auto pulled = live ? docker_.ComposePullLive(file, project) : docker_.ComposePull(file, project, services);
  if (pulled) return false;
  // Only an access error leads to a local build; any other pull failure is returned as it is,
  // without building.
  if (!docker::IsPullAccessError(pulled.error())) return Fail(Wrapf(pulled.error(), "pull {}: ", stack));
  logger().Warn("pull falhou, construindo localmente", {{"stack", stack}, {"error", pulled.error()}});
  // Called before the build begins, so the caller can announce it; an empty callback is allowed.
  if (onBuild) onBuild(stack);
  auto st = docker_.ComposeBuild(file, project);
  if (!st) {
    // A missing build directive means neither way of getting the images is open, so it gets its
    // own message with the cause kept inside.
    if (st.error().Is(docker::ErrNoBuildDirective())) {
      return Fail(
          Error(fmt::format("imagens da stack {} nao encontradas no registry e o compose nao possui diretiva 'build:' "
                            "para construcao local. Verifique se voce tem acesso ao registry (docker login) ou se os "
                            "arquivos compose possuem contexto de build configurado",
                            stack),
                st.error()));
    }
    return Fail(Wrapf(st.error(), "build {}: ", stack));
  }
  return true;
}

bool Manager::ImagesPresent(const std::string& stack) const { return imagesPresentIn(composeFile(stack)); }

// True only if every image the file names is found. An unreadable or unparsable file gives false,
// which sends the caller to a pull, and the first missing image ends the search.
bool Manager::imagesPresentIn(const std::string& file) const {
  auto text = base::ReadFile(file);
  if (!text) return false;
  auto refs = images::ImagesOfCompose(*text);
  // A file that names no image gives nothing to skip.
  if (!refs || refs->empty()) return false;
  for (const auto& ref : *refs) {
    if (!images::ImagePresent(*runner_, ref)) return false;
  }
  return true;
}

// Acts on exactly one stack, given by stack or unit name. An unknown name is an error, and a
// missing compose file is not skipped as in Start but left for Compose to report.
qor::Status Manager::Up(const std::string& stack, bool noPull) {
  const auto* row = base::Stacks().FindStackOrUnit(stack);
  if (!row) return Fail(Errorf("stack desconhecida: {}", stack));
  const std::string file = composeFile(std::string(row->Stack));
  const std::string project = compose::ProjectName(row->Stack);
  auto st = noPull ? docker_.ComposeUpNoPull(file, project) : docker_.ComposeUp(file, project);
  if (!st) return Fail(Wrapf(st.error(), "iniciando {}: ", row->Stack));
  return {};
}

// Polls one stack until StackUp accepts it, the limit passes or an interrupt arrives. If looks
// took no time, a 5-second limit would give looks at 0, 2, 4 and 5 seconds, since the last wait is
// cut to the second that is left. A zero limit still gets one look.
qor::Status Manager::WaitHealthy(const std::string& stack, std::chrono::seconds limit) {
  const auto* row = base::Stacks().FindStackOrUnit(stack);
  if (!row) return Fail(Errorf("stack desconhecida: {}", stack));
  // Short beside the containers' 5-second health checks: a stack counts as
  // up soon after its last check passes. One look is one `compose ps`.
  constexpr auto kTick = std::chrono::seconds(2);
  base::Clock& clk = *clock_;
  const auto deadline = clk.Now() + limit;
  // Declared outside the loop so that the timeout message can describe the last look.
  StackStatus st;
  // The first look is at once: a stack that is already up costs no tick.
  // The last one, at the deadline, is the one reported. The unit is not
  // asked: the verdict does not count it.
  for (;;) {
    st = containersOf(*row);
    if (StackUp(st)) return {};
    // Tested after the health verdict, so a stack found up is reported as success even with an
    // interrupt pending.
    if (auto s = base::InterruptGuard::Check(); !s) return s;
    auto now = clk.Now();
    if (now >= deadline) break;
    auto wait = std::min<std::chrono::system_clock::duration>(kTick, deadline - now);
    // The cast drops fractions of a millisecond, so a remainder under 1 ms becomes a zero sleep
    // and the loop simply looks again.
    clk.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  }
  return Fail(Errorf("timeout esperando containers ficarem healthy: {}", DescribeNotUp(st)));
}

}  // namespace qor::service
