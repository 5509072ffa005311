// start, stop, restart, status and logs: the day-to-day commands on stacks.

#include <chrono>
#include <functional>

#include "base/log.hpp"
#include "base/stacks.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/service_helpers.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "docker/client.hpp"
#include "service/manager.hpp"
#include "service/registry.hpp"
#include "service/status_table.hpp"
#include "setup/tenant.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

constexpr auto kManagerHealthLimit = std::chrono::seconds(300);

Result<config::Config> loadConfig(Context& ctx) {
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));
  return cfg;
}

// The texts of one of the three commands that act stack by stack.
struct StackCommand {
  const char* progress;  // spinner text, with the display name
  const char* failure;   // error prefix, with the display name
  const char* done;      // final spinner text, with the display name
  std::function<Status(service::Manager&, const std::string& stack)> op;
};

// The common shape of start, stop and restart. `after` runs once every stack
// has been handled, with the same manager and the stacks.
Status runOnStacks(Context& ctx, const Args& args, const StackCommand& c,
                   const std::function<void(service::Manager&, const std::vector<service::StackDefinition>&)>& after) {
  auto cfg = loadConfig(ctx);
  if (!cfg) return Fail(cfg.error());
  std::vector<std::string> names;
  if (!args.empty()) {
    auto resolved = resolveServiceArg(args[0]);
    if (!resolved) return Fail(resolved.error());
    names = std::move(*resolved);
  }
  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  const std::vector<service::StackDefinition> stacks = service::ResolveStacks(names);

  for (const auto& s : stacks) {
    const std::string display = base::Stacks().DisplayName(s.Stack);
    ui::Spinner sp(fmt::format(fmt::runtime(c.progress), display), ctx.terminal);
    sp.Start();
    if (auto st = c.op(*mgr, s.Stack); !st) {
      sp.Stop(false);
      return Fail(Wrapf(st.error(), fmt::runtime(c.failure), display));
    }
    sp.StopWithMessage(true, fmt::format(fmt::runtime(c.done), display));
  }
  if (after) after(*mgr, stacks);
  return {};
}

bool hasManager(const std::vector<service::StackDefinition>& stacks) {
  for (const auto& s : stacks) {
    if (s.Stack == "manager") return true;
  }
  return false;
}

// Health wait and tenant initialisation after a start that took the manager
// stack; neither makes the command fail.
void afterManagerStart(Context& ctx, service::Manager& mgr) {
  {
    ui::Spinner sp("Aguardando manager ficar healthy...", ctx.terminal);
    sp.Start();
    auto st = mgr.WaitHealthy("manager", kManagerHealthLimit);
    sp.Stop(st.has_value());
    if (!st) {
      ctx.logger.Warn("manager nao ficou healthy, inicializacao dos tenants ignorada", {{"error", st.error()}});
      return;
    }
  }
  ui::Spinner sp("Inicializando dados default dos tenants...", ctx.terminal);
  sp.Start();
  auto st = setup::InitializeAllTenants(ctx.runner);
  sp.Stop(st.has_value());
  if (!st) ctx.logger.Warn("inicializacao dos tenants falhou", {{"error", st.error()}});
}

}  // namespace

Status runStart(Context& ctx, const Args& args) {
  StackCommand c{"Iniciando {}...", "erro ao iniciar {}: ", "{} iniciado",
                 [](service::Manager& m, const std::string& s) { return m.Start(nullptr, {s}); }};
  auto st = runOnStacks(ctx, args, c, [&ctx](service::Manager& m, const std::vector<service::StackDefinition>& stacks) {
    // Whether or not the manager stack is installed: its wait tells.
    if (hasManager(stacks)) afterManagerStart(ctx, m);
  });
  if (!st) return st;
  auto& term = ctx.terminal;
  term.Write("\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n");
  term.Write("  Use 'qorctl status' para verificar o estado.\n");
  return {};
}

Status runStop(Context& ctx, const Args& args) {
  StackCommand c{"Parando {}...", "erro ao parar {}: ", "{} parado",
                 [](service::Manager& m, const std::string& s) { return m.Stop({s}); }};
  if (auto st = runOnStacks(ctx, args, c, nullptr); !st) return st;
  ctx.terminal.Write("\n\033[32m✓ Servicos parados com sucesso!\033[0m\n");
  return {};
}

Status runRestart(Context& ctx, const Args& args) {
  StackCommand c{"Reiniciando {}...", "erro ao reiniciar {}: ", "{} reiniciado",
                 [](service::Manager& m, const std::string& s) { return m.Restart({s}); }};
  if (auto st = runOnStacks(ctx, args, c, nullptr); !st) return st;
  auto& term = ctx.terminal;
  term.Write("\n\033[32m✓ Servicos reiniciados com sucesso!\033[0m\n");
  term.Write("  Use 'qorctl status' para verificar o estado.\n");
  return {};
}

Status runStatus(Context& ctx, const Args& args) {
  auto cfg = loadConfig(ctx);
  if (!cfg) return Fail(cfg.error());
  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());
  std::vector<std::string> names;
  if (!args.empty()) {
    if (!service::FindStack(args[0])) return Fail(Errorf("stack desconhecida: {}", args[0]));
    names.push_back(args[0]);
  }
  ctx.terminal.Write(service::FormatStatusTable(mgr->StackStatuses(names)));
  return {};
}

Status runLogs(Context& ctx, const Args& args, bool follow, const std::string& tail) {
  if (args.empty()) return Fail(Error("stack desconhecida: "));
  auto row = service::FindStack(args[0]);
  if (!row) return Fail(Errorf("stack desconhecida: {}", args[0]));
  const std::string file = compose::ComposeFilePath(ctx.paths.ConfigDir(), row->Stack);
  const std::string project = compose::ProjectName(row->Stack);
  Args services(args.begin() + 1, args.end());
  return docker::Client(ctx.runner, ctx.clock, ctx.logger).ComposeLogs(file, project, follow, tail, services);
}

}  // namespace qor::cmd
