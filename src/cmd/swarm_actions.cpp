// The day-to-day commands on a stack that runs on the Swarm
// (platform.orchestrator: swarm): status, start, stop, restart and logs
// branch here for it, and scale exists only for it.

#include "cmd/swarm_actions.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/service_helpers.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "service/stack_health.hpp"
#include "service/status_table.hpp"
#include "service/swarm_tier.hpp"
#include "setup/apply.hpp"
#include "setup/deploy_plan.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

// Made anew for each command from the context's runner, clock and configuration directory.
service::SwarmTier tierOf(Context& ctx) { return service::SwarmTier(ctx.runner, ctx.clock, ctx.paths.ConfigDir()); }

// Runs `op` between the spinner's start and stop and hands its status back unchanged, so the
// caller adds the stack's name to the error.
Status withSpinner(Context& ctx, const std::string& message, const std::string& done,
                   const std::function<Status()>& op) {
  ui::Spinner sp(message, ctx.terminal);
  sp.Start();
  auto st = op();
  if (st) {
    sp.StopWithMessage(true, done);
  } else {
    sp.Stop(false);
  }
  return st;
}

// The wait after a deploy, a start or a restart, under the spinner every
// health wait shows.
Status waitTasks(Context& ctx, service::SwarmTier& tier, const base::StackEntry& e, std::chrono::seconds limit) {
  // The limit goes in twice: once for the spinner to show, once for the tier to wait by. The
  // lambda may capture by reference because it runs before this call returns.
  return waitHealthyWithSpinner(ctx, std::string(e.Stack), limit, [&] { return tier.WaitHealthy(e, limit); });
}

// The Swarm stacks `args` names: the one named when it runs on the Swarm,
// else every Swarm stack whose stack file is there when none is named.
std::vector<const base::StackEntry*> swarmTargets(Context& ctx, const config::Config& cfg, const Args& args) {
  std::vector<const base::StackEntry*> out;
  auto tier = tierOf(ctx);
  if (!args.empty()) {
    auto entry = resolveStackWord(args[0]);
    // A word that names no stack, or one that is not on the Swarm, gives an empty list rather than
    // an error. Installation is not checked for a named stack, so that requireInstalled can refuse
    // it with a message instead of it being passed over.
    if (entry && service::OnSwarm(cfg, **entry)) out.push_back(*entry);
    return out;
  }
  for (const auto& e : base::Stacks().All()) {
    if (service::OnSwarm(cfg, e) && tier.Installed(e)) out.push_back(&e);
  }
  return out;
}

// Guards the commands that need the stack file in place, and gives the install command with the
// service key in it.
Status requireInstalled(service::SwarmTier& tier, const base::StackEntry& e) {
  if (!tier.Installed(e)) {
    return Fail(Errorf("stack {} nao esta instalada no Swarm (use 'qorctl install {}')", e.Stack, e.ServiceKey));
  }
  return {};
}

}  // namespace

bool SwarmNamed(Context& ctx, const Args& args) {
  if (args.empty()) return false;
  auto cfg = config::Load(ctx.config_path);
  // A configuration that does not load counts as "not on the Swarm": the result is a plain bool,
  // so the caller goes on along its Compose path.
  if (!cfg) return false;
  auto entry = resolveStackWord(args[0]);
  return entry && service::OnSwarm(*cfg, **entry);
}

bool SwarmInUse(Context& ctx) {
  auto cfg = config::Load(ctx.config_path);
  // Here too a failed load reads as false, without a message.
  return cfg && cfg->Platform.Orchestrator == config::kOrchestratorSwarm;
}

// Handles the targets one after another, each brought up and waited for before the next is
// touched; the first failure ends the run and leaves the later ones as they were. True means at
// least one Swarm stack was handled; false tells the caller that the work, if any, is on the
// Compose side.
Result<bool> RunSwarmStackOp(Context& ctx, const Args& args, SwarmOp op) {
  auto cfg = loadConfigFile(ctx);
  if (!cfg) return Fail(cfg.error());
  const auto targets = swarmTargets(ctx, *cfg, args);
  auto tier = tierOf(ctx);
  for (const auto* e : targets) {
    if (auto st = requireInstalled(tier, *e); !st) return Fail(st.error());
    const std::string display(e->DisplayName);
    Status st;
    switch (op) {
      case SwarmOp::Start:
        st = withSpinner(ctx, fmt::format("Iniciando {} no Swarm...", display), fmt::format("{} iniciado", display),
                         [&] { return tier.Deploy(*e); });
        break;
      case SwarmOp::Stop:
        // The services stay with zero tasks: their volumes, network and
        // last settings too, and start deploys the file's counts again.
        st = withSpinner(ctx, fmt::format("Parando {} no Swarm...", display), fmt::format("{} parado", display),
                         [&] { return tier.Stop(*e); });
        break;
      case SwarmOp::Restart:
        st = withSpinner(ctx, fmt::format("Reiniciando {} no Swarm...", display), fmt::format("{} reiniciado", display),
                         [&] { return tier.Restart(*e); });
        break;
    }
    if (!st) return Fail(Wrapf(st.error(), "{}: ", display));
    // A stopped stack has no tasks to become healthy. After a start or restart each stack gets the
    // full kHealthLimit, unlike waitForStacks, where one limit is shared.
    if (op != SwarmOp::Stop) {
      if (auto w = waitTasks(ctx, tier, *e, kHealthLimit); !w) {
        // The details are printed here, so the error returned below carries just the stack's name.
        printNotHealthy(ctx.terminal, "✗ Tarefas do Swarm fora do ar:",
                        {{std::string(e->Stack),
                          Wrapf(w.error(), "nao ficou healthy em {}: ", base::FormatDuration(kHealthLimit))}});
        return Fail(Errorf("stacks nao saudaveis: {}", e->Stack));
      }
    }
  }
  return !targets.empty();
}

// Reads Compose stacks through the manager and Swarm stacks through the tier, prints both, then
// judges them together: one stack down on either side makes the whole command end with code 3.
Status RunSwarmStatus(Context& ctx, const config::Config& cfg, service::Manager& mgr, const Args& args, bool json) {
  std::vector<std::string> names;
  const base::StackEntry* named = nullptr;
  if (!args.empty()) {
    auto entry = resolveStackWord(args[0]);
    if (!entry) return Fail(entry.error());
    named = *entry;
    names.emplace_back(named->Stack);
  }
  auto tier = tierOf(ctx);
  std::vector<service::StackStatus> composeStacks;
  std::vector<service::SwarmStackStatus> swarmStacks;
  // A named Swarm stack has nothing to ask the manager about. In the other cases the loop drops
  // Swarm stacks from the manager's answer, so that none is shown twice.
  if (named == nullptr || !service::OnSwarm(cfg, *named)) {
    for (auto& s : mgr.StackStatuses(names)) {
      if (!service::OnSwarm(cfg, *s.Stack)) composeStacks.push_back(std::move(s));
    }
  }
  for (const auto& e : base::Stacks().All()) {
    // Entries are compared by address, which relies on the lookup and All() handing out the same
    // catalogue objects.
    if (!service::OnSwarm(cfg, e) || (named != nullptr && named != &e)) continue;
    auto st = tier.Read(e);
    // Reported when named, installed or running anything.
    if (named != nullptr || st.Installed || !st.Services.empty()) swarmStacks.push_back(std::move(st));
  }
  const bool isNamed = named != nullptr;
  if (json) {
    // The Swarm part is added to the Compose JSON, so the output is written as one text even when
    // composeStacks is empty.
    ctx.terminal.Write(service::AddSwarmToStatusJSON(service::FormatStatusJSON(composeStacks, isNamed), swarmStacks));
  } else {
    if (!composeStacks.empty()) ctx.terminal.Write(service::FormatStatusTable(composeStacks));
    ctx.terminal.Write(service::FormatSwarmTable(swarmStacks));
  }
  // Kept apart from `up`, which starts true: with no stack to report, `up` alone would read as
  // success, and the command must end with 3 instead.
  bool reported = false;
  bool up = true;
  for (const auto& s : composeStacks) {
    // An entry that does not count as reported must not pull the result down.
    if (!service::Reported(s, isNamed)) continue;
    reported = true;
    up = up && service::StackUp(s);
  }
  // No filter is needed here: swarmStacks took in only entries that are to be reported.
  for (const auto& s : swarmStacks) {
    reported = true;
    up = up && service::SwarmStackUp(s);
  }
  if (!reported || !up) return Fail(Error::Quiet(3, "stacks fora do ar"));
  return {};
}

Status RunSwarmLogs(Context& ctx, const base::StackEntry& e, const Args& services, const LogsFlags& flags) {
  auto tier = tierOf(ctx);
  if (auto st = requireInstalled(tier, e); !st) return st;
  std::vector<std::string> names = services;
  // Without service names, those declared in the stack file are used, in the order
  // DeclaredServices gives them.
  if (names.empty()) {
    auto text = base::ReadFile(tier.StackFile(e));
    if (!text) return Fail(text.error());
    names = service::DeclaredServices(*text);
  }
  // A followed log does not end by itself, so the loop below would stay on the first service. A
  // stack file that declares exactly one service passes without naming it.
  if (flags.follow && names.size() != 1) {
    return Fail(Errorf("com --follow, informe um servico da stack ({})", base::Join(names, ", ")));
  }
  const std::string stack = compose::SwarmStackName(e.Stack);
  for (const auto& svc : names) {
    if (names.size() > 1) ctx.terminal.Print("==> {} <==\n", svc);
    // Docker names a stack's service with the stack name, an underscore and the service name.
    if (auto st = tier.Client().Logs(stack + "_" + svc, flags.follow, flags.tail, flags.since); !st) return st;
  }
  return {};
}

// Checks come first, then rendering, then writing, then the deploy, so that a refusal up to the
// comparison with the disk leaves every file as it was.
Status runScale(Context& ctx, const Args& args) {
  if (args.size() != 2) return Fail(Errorf("accepts 2 arg(s), received {}", args.size()));
  auto entry = resolveStackWord(args[0]);
  if (!entry) return Fail(entry.error());
  const base::StackEntry& e = **entry;
  int64_t n = 0;
  const std::string& word = args[1];
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // The whole word must be a number: "3x" parses as 3 but stops at the x, an empty word or one too
  // large for int64_t sets `ec`, and 0 or -2 fails the range.
  if (ec != std::errc() || p != word.data() + word.size() || n < 1 || n > 1000) {
    return Fail(Errorf("numero de replicas invalido: {} (um inteiro de 1 a 1000)", base::Quote(word)));
  }
  auto cfg = loadConfigFile(ctx);
  if (!cfg) return Fail(cfg.error());
  // Tells a stack that cannot run on the Swarm at all from one that could but is not configured
  // to, which the next check handles.
  if (!e.SwarmTier) return Fail(Errorf("{} nao roda no Swarm: so o worker-agent escala", e.ServiceKey));
  if (!service::OnSwarm(*cfg, e)) {
    return Fail(
        Error("scale so vale com platform.orchestrator swarm (veja a secao \"Growing past one host\" do README)"));
  }
  auto tier = tierOf(ctx);
  if (auto st = requireInstalled(tier, e); !st) return st;
  if (auto st = tier.CheckPlacement(*cfg, e); !st) return Fail(Wrapf(st.error(), "Swarm: "));

  const int64_t before = cfg->Worker.Replicas;
  // Changed in memory only at this point; DeployPlan renders from this copy.
  cfg->Worker.Replicas = n;
  // Every file the new count changes, rendered before anything is written.
  auto planned = setup::DeployPlan(*cfg, {std::string(e.Stack)}, ctx.paths);
  if (!planned) return Fail(planned.error());
  auto files = setup::CompareWithDisk(std::move(*planned));
  if (!files) return Fail(files.error());
  // With the count unchanged the configuration file is left alone, but the files are still written
  // where needed and the stack is deployed again. This lets the same command be repeated after a
  // failure further down.
  if (before != n) {
    if (auto text = base::ReadFile(ctx.config_path)) {
      // The old text has to be put aside before Save replaces it; if that fails, the configuration
      // is not touched.
      if (auto st = config::SavePrevious(*text, ctx.config_path); !st) return st;
    }
    if (auto st = config::Save(*cfg, ctx.config_path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
  }
  const setup::ApplyOptions opts{.runner = ctx.runner, .logger = ctx.logger, .paths = ctx.paths};
  if (auto st = setup::WriteChanges(*files, opts, setup::EnableUnits::Written); !st) return Fail(st.error());
  ctx.logger.Info("worker.replicas alterado", {{"de", std::to_string(before)}, {"para", std::to_string(n)}});
  const std::string display(e.DisplayName);
  // Success here means the Swarm took the request; whether the tasks run is found out by the wait
  // that follows.
  if (auto st = withSpinner(ctx, fmt::format("Escalando {} para {} tarefas...", display, n),
                            fmt::format("{}: {} tarefas pedidas ao Swarm", display, n), [&] { return tier.Deploy(e); });
      !st) {
    return Fail(Wrapf(st.error(), "{}: ", display));
  }
  // A failed wait undoes nothing: the configuration, the written files and the deployed stack keep
  // the new count.
  if (auto st = waitTasks(ctx, tier, e, kHealthLimit); !st) {
    return Fail(Wrapf(st.error(), "{} nao ficou healthy em {}: ", e.Stack, base::FormatDuration(kHealthLimit)));
  }
  ctx.terminal.Write(
      "\n" + ctx.terminal.Styled(base::Style::Success, fmt::format("✓ {} com {} tarefas saudaveis", display, n)) +
      "\n");
  return {};
}

}  // namespace qor::cmd
