// start, stop, restart, status and logs: the day-to-day commands on stacks.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/logs_flags.hpp"
#include "cmd/service_helpers.hpp"
#include "cmd/swarm_actions.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "docker/client.hpp"
#include "service/manager.hpp"
#include "service/stack_health.hpp"
#include "service/status_table.hpp"
#include "service/swarm_tier.hpp"
#include "setup/tenant.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

// The texts of one of the three commands that act stack by stack.
struct StackCommand {
  const char* progress;  // spinner text, with the display name
  const char* failure;   // error prefix, with the display name
  const char* done;      // final spinner text, with the display name
  const char* past;      // what happened to a stack, plural ("iniciadas")
  std::function<Status(service::Manager&, const std::string& stack)> op;
};

// The stacks a command acted on and those it left out as not installed.
struct StackRun {
  std::vector<const base::StackEntry*> acted;
  std::vector<const base::StackEntry*> skipped;
};

// What an interrupt leaves of start, stop or restart: the stacks done and
// those not reached (the first of them may have been under way).
void noteStackProgress(const char* past, const std::vector<const base::StackEntry*>& done,
                       const std::vector<const base::StackEntry*>& left) {
  auto words = [](const std::vector<const base::StackEntry*>& rows) {
    std::vector<std::string> out;
    for (const auto* r : rows) out.emplace_back(r->ServiceKey);
    return out.empty() ? std::string("nenhuma") : base::Join(out, ", ");
  };
  std::string note = fmt::format("{}: {}", past, words(done));
  if (!left.empty()) note += fmt::format("; nao {}: {}", past, words(left));
  base::InterruptGuard::SetNote(std::move(note));
}

// The common shape of start, stop and restart: a named stack that is not
// installed is an error; without a name, a stack that is not installed is
// named as such and left out, the others go through `c.op`.
// `after` runs once every stack has been handled, with the same manager.
Result<StackRun> runOnStacks(Context& ctx, const Args& args, const StackCommand& c,
                             const std::function<Status(service::Manager&, const StackRun&)>& after) {
  auto cfg = loadConfigFile(ctx);
  if (!cfg) return Fail(cfg.error());
  std::vector<std::string> names;
  if (!args.empty()) {
    auto resolved = resolveServiceArg(args[0]);
    if (!resolved) return Fail(resolved.error());
    names = std::move(*resolved);
  }
  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  // A stack the operator named must be there: acting on nothing is not a
  // success. Without a name, the stacks that are not installed are skipped.
  if (!names.empty()) {
    for (const auto* s : base::Stacks().Resolve(names)) {
      if (!mgr->IsInstalled(std::string(s->Stack)))
        return Fail(Errorf("stack {} nao esta instalada (use 'qorctl install')", s->Stack));
    }
  }
  StackRun run;
  const auto rows = base::Stacks().Resolve(names);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto* s = rows[i];
    const std::string display(s->DisplayName);
    if (service::OnSwarm(*cfg, *s)) continue;  // handled by the Swarm branch
    std::vector<const base::StackEntry*> left;
    for (size_t k = i; k < rows.size(); ++k) {
      if (mgr->IsInstalled(std::string(rows[k]->Stack))) left.push_back(rows[k]);
    }
    noteStackProgress(c.past, run.acted, left);
    if (!mgr->IsInstalled(std::string(s->Stack))) {
      ctx.terminal.Print("{} {} nao esta instalado, ignorado\n", ctx.terminal.Styled(base::Style::Warning, "-"),
                         display);
      run.skipped.push_back(s);
      continue;
    }
    ui::Spinner sp(fmt::format(fmt::runtime(c.progress), display), ctx.terminal);
    sp.Start();
    if (auto st = c.op(*mgr, std::string(s->Stack)); !st) {
      sp.Stop(false);
      return Fail(Wrapf(st.error(), fmt::runtime(c.failure), display));
    }
    sp.StopWithMessage(true, fmt::format(fmt::runtime(c.done), display));
    run.acted.push_back(s);
  }
  noteStackProgress(c.past, run.acted, {});
  if (after) {
    if (auto st = after(*mgr, run); !st) return Fail(st.error());
  }
  return run;
}

// What a run that touched no stack says instead of a success line.
void printNothingDone(Context& ctx) {
  ctx.terminal.Write("\nNenhuma stack instalada para esta operacao (use 'qorctl install').\n");
}

// The end of a start or restart: the stacks that did not come up, each
// with what is not up in it, then the failure; or the success lines.
Status reportWaited(Context& ctx, const StackRun& run, const std::vector<NotHealthy>& unhealthy,
                    const std::string& failedHead, const std::string& successLine) {
  auto& term = ctx.terminal;
  if (!unhealthy.empty()) {
    printNotHealthy(term, failedHead, unhealthy);
    return Fail(Errorf("stacks nao saudaveis: {}", notHealthyNames(unhealthy)));
  }
  if (run.acted.empty()) {
    printNothingDone(ctx);
    return {};
  }
  term.Write("\n" + term.Styled(base::Style::Success, successLine) + "\n");
  term.Write("  Use 'qorctl status' para verificar o estado.\n");
  return {};
}

std::vector<std::string> stackNames(const std::vector<const base::StackEntry*>& rows) {
  std::vector<std::string> out;
  for (const auto* s : rows) out.emplace_back(s->Stack);
  return out;
}

// The default data of every tenant, once the stack that holds the tenants
// is up; a failure is only reported.
void initializeTenants(Context& ctx) {
  ui::Spinner sp("Inicializando dados default dos tenants...", ctx.terminal);
  sp.Start();
  auto st = setup::InitializeAllTenants(ctx.runner);
  sp.Stop(st.has_value());
  if (!st) ctx.logger.Warn("inicializacao dos tenants falhou", {{"error", st.error()}});
}

// True when a stack that runs through Compose on this host is installed.
bool anyComposeInstalled(Context& ctx) {
  auto cfg = loadConfigFile(ctx);
  if (!cfg) return true;
  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return true;
  for (const auto& e : base::Stacks().All()) {
    if (!service::OnSwarm(*cfg, e) && mgr->IsInstalled(std::string(e.Stack))) return true;
  }
  return false;
}

}  // namespace

// Every stack is started first, then each is waited for; what did not come
// up is named at the end and fails the run.
Status runStart(Context& ctx, const Args& args) {
  if (SwarmInUse(ctx)) {
    auto swarm = RunSwarmStackOp(ctx, args, SwarmOp::Start);
    if (!swarm) return Fail(swarm.error());
    if (*swarm && (SwarmNamed(ctx, args) || !anyComposeInstalled(ctx))) return {};
  }
  StackCommand c{"Iniciando {}...", "erro ao iniciar {}: ", "{} iniciado", "iniciadas",
                 [](service::Manager& m, const std::string& s) { return m.Start(nullptr, {s}); }};
  std::vector<NotHealthy> unhealthy;
  auto run = runOnStacks(ctx, args, c, [&ctx, &unhealthy](service::Manager& m, const StackRun& r) -> Status {
    unhealthy = waitForStacks(ctx, m, stackNames(r.acted), kHealthLimit, [&ctx](const std::string& stack) {
      if (base::Stacks().Find(stack)->HostsTenants) initializeTenants(ctx);
    });
    return base::InterruptGuard::Check();
  });
  if (!run) return Fail(run.error());
  return reportWaited(ctx, *run, unhealthy,
                      "✗ Servicos iniciados, mas nem todos estao saudaveis:", "✓ Servicos iniciados com sucesso!");
}

Status runStop(Context& ctx, const Args& args) {
  if (SwarmInUse(ctx)) {
    auto swarm = RunSwarmStackOp(ctx, args, SwarmOp::Stop);
    if (!swarm) return Fail(swarm.error());
    if (*swarm && (SwarmNamed(ctx, args) || !anyComposeInstalled(ctx))) return {};
  }
  StackCommand c{"Parando {}...", "erro ao parar {}: ", "{} parado", "paradas",
                 [](service::Manager& m, const std::string& s) { return m.Stop({s}); }};
  auto run = runOnStacks(ctx, args, c, nullptr);
  if (!run) return Fail(run.error());
  if (run->acted.empty()) {
    printNothingDone(ctx);
    return {};
  }
  ctx.terminal.Write("\n" + ctx.terminal.Styled(base::Style::Success, "✓ Servicos parados com sucesso!") + "\n");
  return {};
}

Status runRestart(Context& ctx, const Args& args) {
  if (SwarmInUse(ctx)) {
    auto swarm = RunSwarmStackOp(ctx, args, SwarmOp::Restart);
    if (!swarm) return Fail(swarm.error());
    if (*swarm && (SwarmNamed(ctx, args) || !anyComposeInstalled(ctx))) return {};
  }
  StackCommand c{"Reiniciando {}...", "erro ao reiniciar {}: ", "{} reiniciado", "reiniciadas",
                 [](service::Manager& m, const std::string& s) { return m.Restart({s}); }};
  std::vector<NotHealthy> unhealthy;
  auto run = runOnStacks(ctx, args, c, [&ctx, &unhealthy](service::Manager& m, const StackRun& r) -> Status {
    unhealthy = waitForStacks(ctx, m, stackNames(r.acted), kHealthLimit);
    return base::InterruptGuard::Check();
  });
  if (!run) return Fail(run.error());
  return reportWaited(ctx, *run, unhealthy,
                      "✗ Servicos reiniciados, mas nem todos estao saudaveis:", "✓ Servicos reiniciados com sucesso!");
}

Status runStatus(Context& ctx, const Args& args, bool json) {
  auto cfg = loadConfigFile(ctx);
  if (!cfg) return Fail(cfg.error());
  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());
  // "all", as start takes it, is every stack.
  std::vector<std::string> names;
  const auto every = args.empty() ? Result<std::vector<std::string>>() : resolveServiceArg(args[0]);
  if (!args.empty() && !(every && every->empty())) {
    auto entry = resolveStackWord(args[0]);
    if (!entry) return Fail(entry.error());
    names.emplace_back((*entry)->Stack);
  }
  if (cfg->Platform.Orchestrator == config::kOrchestratorSwarm) return RunSwarmStatus(ctx, *cfg, *mgr, args, json);
  const bool named = !names.empty();
  const auto stacks = mgr->PlatformStatuses(names);
  ctx.terminal.Write(json ? service::FormatStatusJSON(stacks, named) : service::FormatStatusTable(stacks, named));
  // As `systemctl is-active` does: 3 when something that should run does not.
  if (!service::AllUp(stacks, named)) return Fail(Error::Quiet(3, "stacks fora do ar"));
  return {};
}

Status runLogs(Context& ctx, const Args& args, const LogsFlags& flags) {
  if (args.empty()) return Fail(Errorf("informe a stack\nStacks disponiveis: {}", stackWordList()));
  if (auto st = CheckTail(flags.tail); !st) return st;
  if (!flags.since.empty()) {
    if (auto st = CheckSince(flags.since); !st) return st;
  }
  auto entry = resolveStackWord(args[0]);
  if (!entry) return Fail(entry.error());
  // A service name is never read as an option of docker compose.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i].front() == '-') {
      return Fail(Errorf("nome de servico invalido: {}", base::Quote(args[i])));
    }
  }
  if (SwarmNamed(ctx, args)) return RunSwarmLogs(ctx, **entry, Args(args.begin() + 1, args.end()), flags);
  const std::string stack((*entry)->Stack);
  const std::string file = compose::ComposeFilePath(ctx.paths.ConfigDir(), stack);
  // As start: a stack that is not installed has no logs to show.
  if (struct stat st{}; ::stat(file.c_str(), &st) != 0 && errno == ENOENT)
    return Fail(Errorf("stack {} nao esta instalada (use 'qorctl install')", stack));
  const std::string project = compose::ProjectName(stack);
  Args services(args.begin() + 1, args.end());
  return docker::Client(ctx.runner, ctx.logger)
      .ComposeLogs(file, project, flags.follow, flags.tail, services, flags.since);
}

}  // namespace qor::cmd
