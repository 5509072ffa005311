/*
 * Turns what the Swarm manager reports about a stack into one snapshot, judges and prints that
 * snapshot, and runs the deploy, stop and restart operations. Read fills a SwarmStackStatus from
 * the stack file and the engine; the functions that take one work on it alone and do not ask the
 * engine again. SwarmStackUp gives the verdict that WaitHealthy and the JSON share, and
 * DescribeSwarmNotUp puts the reasons in words. Deploy does not call CheckPlacement, so a caller
 * that wants the nodes checked must run it first.
 */
#include "service/swarm_tier.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "compose/generator.hpp"
#include "service/stack_health.hpp"
#include "service/status_table.hpp"

namespace qor::service {

namespace {

constexpr auto kTick = std::chrono::seconds(5);

// The task's name without its stack: "worker-agent.3".
std::string shortTask(const SwarmStackStatus& st, const std::string& name) {
  // With the stack named "qor-worker", "qor-worker_worker-agent.3" becomes "worker-agent.3". A
  // name without the prefix is returned whole.
  const std::string prefix = st.Name + "_";
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// The result points into st.Services, so it is good only while that vector lives unchanged.
const docker::SwarmService* findService(const SwarmStackStatus& st, const std::string& short_name) {
  const std::string full = st.Name + "_" + short_name;
  for (const auto& s : st.Services) {
    if (s.Name == full) return &s;
  }
  return nullptr;
}

// Services the stack file declares and the engine does not list. Empty too when the file was
// absent or could not be read, because Declared is then empty.
std::vector<std::string> missingServices(const SwarmStackStatus& st) {
  std::vector<std::string> out;
  // After a failed query the service list may never have been filled, and each declared service
  // would wrongly be called missing.
  if (!st.ListError.empty()) return out;
  for (const auto& d : st.Declared) {
    if (findService(st, d) == nullptr) out.push_back(d);
  }
  return out;
}

// What the health column says of a task: the engine reports a task with a
// health check as "starting" until it is healthy and "running" after.
std::string taskHealth(const docker::SwarmTask& t) {
  if (t.State == "running") return "healthy";
  if (t.State == "starting") return "starting";
  // Other states say nothing about health: the table shows "-" for them and the JSON an empty
  // string.
  return "";
}

}  // namespace

bool OnSwarm(const config::Config& cfg, const base::StackEntry& stack) {
  return stack.SwarmTier && cfg.Platform.Orchestrator == config::kOrchestratorSwarm;
}

// A name the catalogue does not have is not on the Swarm, rather than an error.
bool OnSwarm(const config::Config& cfg, std::string_view stack) {
  const auto* row = base::Stacks().Find(stack);
  return row != nullptr && OnSwarm(cfg, *row);
}

std::string ShortService(const SwarmStackStatus& st, const std::string& name) { return shortTask(st, name); }

// True also for a task that is not meant to run, so a task the engine has shut down on purpose
// does not hold the stack back.
bool TaskUp(const docker::SwarmTask& t) { return t.DesiredState != "running" || t.State == "running"; }

// Without the first test a service scaled to zero would pass as 0 >= 0.
bool ServiceUp(const docker::SwarmService& s) { return s.Desired > 0 && s.Running >= s.Desired; }

bool SwarmStackUp(const SwarmStackStatus& st) {
  // The empty check is needed because all_of is true on an empty list: a stack with no services
  // would otherwise pass.
  if (!st.ListError.empty() || st.Services.empty() || !missingServices(st).empty()) return false;
  if (!std::all_of(st.Services.begin(), st.Services.end(), ServiceUp)) return false;
  // The counts alone do not settle it: with 3/3 running, one more task that is wanted and still
  // "starting" keeps the stack from being up.
  return std::all_of(st.Tasks.begin(), st.Tasks.end(), TaskUp);
}

std::string DescribeSwarmNotUp(const SwarmStackStatus& st) {
  // A query error is the whole answer, even when the services were read and only the task query
  // failed.
  if (!st.ListError.empty()) return st.ListError;
  if (st.Services.empty()) return fmt::format("a stack {} nao tem servicos no Swarm", st.Name);
  std::vector<std::string> parts;
  // The reasons come in a fixed order: services short of their count, tasks not running, then
  // absent services. The text is empty when none applies.
  for (const auto& s : st.Services) {
    if (!ServiceUp(s)) parts.push_back(fmt::format("{}({}/{})", shortTask(st, s.Name), s.Running, s.Desired));
  }
  for (const auto& t : st.Tasks) {
    if (TaskUp(t)) continue;
    std::string state = t.State.empty() ? "?" : t.State;
    if (!t.Error.empty()) state += ": " + t.Error;
    parts.push_back(fmt::format("{} em {}({})", shortTask(st, t.Name), t.Node.empty() ? "nenhum no" : t.Node, state));
  }
  for (const auto& m : missingServices(st)) parts.push_back(m + "(ausente)");
  return base::Join(parts, ", ");
}

// Builds tab-separated rows for all the stacks and aligns them in one call at the end. Each status
// must have its Stack pointer set, since the title is read through it.
std::string FormatSwarmTable(const std::vector<SwarmStackStatus>& stacks) {
  std::string raw;
  for (const auto& st : stacks) {
    raw += fmt::format("\n=== {} (Swarm: stack {}) ===\n", st.Stack->UnitDescription, st.Name);
    if (!st.ListError.empty()) {
      raw += fmt::format("  {}\n", base::Terminal::Styled(base::Style::Failure, st.ListError));
      continue;
    }
    const auto missing = missingServices(st);
    // With no services but some declared ones missing, the table is still printed, so that the
    // absent ones are named.
    if (st.Services.empty() && missing.empty()) {
      raw += "  Nenhum servico encontrado\n";
      continue;
    }
    raw += "  SERVICO/TAREFA\tNO\tESTADO\tSAUDE\n";
    raw += "  --------------\t--\t------\t-----\n";
    for (const auto& s : st.Services) {
      const std::string count = fmt::format("{}/{}", s.Running, s.Desired);
      raw += fmt::format("  {}\t-\t{}\t-\n", shortTask(st, s.Name),
                         ServiceUp(s) ? base::Terminal::Styled(base::Style::Success, count)
                                      : base::Terminal::Styled(base::Style::Failure, count));
      for (const auto& t : st.Tasks) {
        // Tasks come in one list for the whole stack; this puts each under its own service. A task
        // whose service is not listed gets no row.
        if (t.Service() != s.Name) continue;
        std::string state = colorState(t.State);
        if (!t.Error.empty()) state += " (" + t.Error + ")";
        const std::string health = taskHealth(t);
        raw += fmt::format("    {}\t{}\t{}\t{}\n", shortTask(st, t.Name), t.Node.empty() ? "-" : t.Node, state,
                           health.empty() ? "-" : health);
      }
    }
    for (const auto& m : missing) {
      raw += fmt::format("  {}\t-\t{}\t-\n", m, base::Terminal::Styled(base::Style::Failure, "ausente"));
    }
  }
  return AlignColumns(raw) + "\n";
}

std::string AddSwarmToStatusJSON(const std::string& status_json, const std::vector<SwarmStackStatus>& stacks) {
  // The last argument turns exceptions off: bad text gives a discarded value, which the next line
  // replaces with an empty document.
  auto doc = nlohmann::ordered_json::parse(status_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) doc = {{"ok", false}, {"stacks", nlohmann::ordered_json::array()}};
  // The Compose document is not ok when it reports no stack at all; with
  // Swarm stacks beside it, that alone fails nothing.
  const bool composeReported = doc.contains("stacks") && doc["stacks"].is_array() && !doc["stacks"].empty();
  // Starting verdict, before the Swarm stacks are looked at. An empty Compose list beside one
  // Swarm stack starts as true, two empty lists give false, and a Compose list with entries brings
  // its own "ok".
  bool ok = (composeReported ? doc.value("ok", false) : true) && (composeReported || !stacks.empty());
  for (const auto& st : stacks) {
    nlohmann::ordered_json js;
    js["stack"] = std::string(st.Stack->Stack);
    js["name"] = std::string(st.Stack->DisplayName);
    js["orchestrator"] = "swarm";
    js["swarm_stack"] = st.Name;
    js["installed"] = st.Installed;
    js["ok"] = SwarmStackUp(st);
    if (!st.ListError.empty()) js["error"] = st.ListError;
    // Written even when nothing is missing, as an empty array, while "error" appears only when
    // there is one.
    js["missing"] = missingServices(st);
    js["services"] = nlohmann::ordered_json::array();
    for (const auto& s : st.Services) {
      nlohmann::ordered_json svc = {{"name", shortTask(st, s.Name)},
                                    {"running", s.Running},
                                    {"desired", s.Desired},
                                    {"image", s.Image},
                                    {"ok", ServiceUp(s)},
                                    {"tasks", nlohmann::ordered_json::array()}};
      for (const auto& t : st.Tasks) {
        if (t.Service() != s.Name) continue;
        svc["tasks"].push_back({{"name", shortTask(st, t.Name)},
                                {"node", t.Node},
                                {"state", t.State},
                                {"health", taskHealth(t)},
                                {"error", t.Error},
                                {"ok", TaskUp(t)}});
      }
      js["services"].push_back(std::move(svc));
    }
    // Can only turn the verdict to false: a stack that is up does not repair a Compose document
    // that was not ok.
    ok = ok && SwarmStackUp(st);
    // If the document had no "stacks" key, push_back turns the null found there into an array.
    doc["stacks"].push_back(std::move(js));
  }
  doc["ok"] = ok;
  // The replace handler puts a substitute character for invalid UTF-8, for instance in a task's
  // error text, where the default one would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string SwarmTier::StackFile(const base::StackEntry& stack) const {
  return compose::SwarmStackFilePath(configDir_, stack.Stack);
}

// Tells only that the stack file is on disk, not that the stack was ever deployed.
bool SwarmTier::Installed(const base::StackEntry& stack) const { return base::PathExists(StackFile(stack)); }

Status SwarmTier::CheckPlacement(const config::Config& cfg, const base::StackEntry& stack) {
  docker::SwarmClient swarm(*runner_);
  auto info = swarm.Info();
  if (!info) return Fail(info.error());
  // A plain worker node is "active" too, but without control; listing the nodes below works only
  // on a manager.
  if (info->LocalNodeState != "active" || !info->ControlAvailable) {
    return Fail(
        Error("este host nao e um manager ativo do Swarm: rode 'docker swarm init' (ou rode o qorctl num manager)"));
  }
  auto nodes = swarm.Nodes();
  if (!nodes) return Fail(nodes.error());
  const auto workers =
      std::count_if(nodes->begin(), nodes->end(), [](const docker::SwarmNode& n) { return n.Worker() && n.Ready(); });
  if (workers == 0) {
    return Fail(Error("nenhum no pronto tem o rotulo qor.worker=true: rode 'qorctl nodes label NO worker'"));
  }
  // A data service that ServiceField does not know gives a null member pointer and is passed over.
  const bool localData = std::any_of(stack.Data.begin(), stack.Data.end(), [&cfg](const base::DataService& d) {
    const auto field = config::ServiceField(d.Service);
    return field != nullptr && (cfg.Services.*field).Mode == config::kModeLocal;
  });
  // Without local data no volume ties the stack to one node, so the data label is not required.
  if (!localData) return {};
  std::vector<std::string> holders;
  // Readiness is not asked here, unlike in the worker count: a labelled node that is down still
  // counts as a holder.
  for (const auto& n : *nodes) {
    auto it = n.Labels.find(std::string(docker::kWorkerDataLabel));
    if (it != n.Labels.end() && it->second == docker::kWorkerLabelValue) holders.push_back(n.Hostname);
  }
  if (holders.empty()) {
    return Fail(
        Errorf("nenhum no tem o rotulo {}=true, que fixa o PostgreSQL e o Redis do worker (e seus volumes): "
               "rode 'qorctl nodes label NO worker-data' em um unico no",
               docker::kWorkerDataLabel));
  }
  if (holders.size() > 1) {
    return Fail(
        Errorf("mais de um no tem o rotulo {}=true ({}): os dados do worker ficam em um unico no; rode "
               "'qorctl nodes label NO worker-data --remove' nos demais",
               docker::kWorkerDataLabel, base::Join(holders, ", ")));
  }
  return {};
}

Status SwarmTier::Deploy(const base::StackEntry& stack) {
  const std::string file = StackFile(stack);
  if (!base::PathExists(file)) return Fail(Errorf("arquivo de stack do Swarm ausente: {}", file));
  return client_.Deploy(file, compose::SwarmStackName(stack.Stack));
}

// Has no failure result: a failed query ends in ListError, which SwarmStackUp takes as not up. The
// status keeps a pointer to `stack`, so the row must outlive it.
SwarmStackStatus SwarmTier::Read(const base::StackEntry& stack) {
  SwarmStackStatus st;
  st.Stack = &stack;
  st.Name = compose::SwarmStackName(stack.Stack);
  const std::string file = StackFile(stack);
  st.Installed = base::PathExists(file);
  if (st.Installed) {
    if (auto text = base::ReadFile(file)) st.Declared = DeclaredServices(*text);
  }
  auto services = client_.Services(st.Name);
  if (!services) {
    st.ListError = services.error().message();
    return st;
  }
  st.Services = std::move(*services);
  // An empty stack has no tasks to ask for, and this is not an error: ListError stays empty.
  if (st.Services.empty()) return st;
  auto tasks = client_.Tasks(st.Name);
  if (!tasks) {
    st.ListError = tasks.error().message();
    return st;
  }
  for (auto& t : *tasks) {
    // Swarm keeps finished and replaced tasks in its history; left in, their old errors would show
    // in the table and the JSON.
    if (t.DesiredState == "running") st.Tasks.push_back(std::move(t));
  }
  return st;
}

Status SwarmTier::WaitHealthy(const base::StackEntry& stack, std::chrono::seconds limit,
                              const std::function<void(const SwarmStackStatus&)>& onLook) {
  base::Clock& clk = *clock_;
  const auto deadline = clk.Now() + limit;
  // Declared outside the loop because the timeout message describes the last look.
  SwarmStackStatus st;
  for (;;) {
    st = Read(stack);
    // Called before the verdict, so the caller also sees the look that succeeds.
    if (onLook) onLook(st);
    if (SwarmStackUp(st)) return {};
    const auto now = clk.Now();
    if (now >= deadline) break;
    // The last pause is cut to what is left. With a limit of 12 seconds and instant reads, the
    // looks fall at 0, 5, 10 and 12; the one at 12 then ends the loop.
    const auto wait = std::min<std::chrono::system_clock::duration>(kTick, deadline - now);
    clk.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  }
  return Fail(Errorf("timeout esperando as tarefas ficarem healthy: {}", DescribeSwarmNotUp(st)));
}

Status SwarmTier::Stop(const base::StackEntry& stack) {
  const std::string name = compose::SwarmStackName(stack.Stack);
  auto services = client_.Services(name);
  if (!services) return Fail(services.error());
  std::vector<std::pair<std::string, int>> counts;
  // The names come from the engine, not from the stack file, so a service the file no longer
  // declares is stopped as well.
  for (const auto& s : *services) counts.emplace_back(s.Name, 0);
  return client_.Scale(counts);
}

Status SwarmTier::Restart(const base::StackEntry& stack) {
  const std::string name = compose::SwarmStackName(stack.Stack);
  auto services = client_.Services(name);
  if (!services) return Fail(services.error());
  // With no services there is nothing to update, so the stack is created from its file.
  if (services->empty()) return Deploy(stack);
  for (const auto& s : *services) {
    // Services are updated one after another; the first failure returns at once, with the earlier
    // ones already updated and the later ones untouched.
    if (auto st = client_.ForceUpdate(s.Name); !st) return st;
  }
  return {};
}

}  // namespace qor::service
