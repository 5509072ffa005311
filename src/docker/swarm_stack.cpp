/*
 * Drives one Swarm stack through the docker command line: deploys it, scales and restarts its
 * services, and reads back services, tasks, update state and logs. The client methods check the
 * names they are given, run one command and turn a failure into an error; those that read
 * structured state pass the output to a Parse function. Changes and readings are separate calls,
 * so a caller learns how a change went by asking again with Services, Tasks or Inspect. The client
 * keeps no state between calls beyond the runner.
 */
#include "docker/swarm_stack.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "docker/engine_calls.hpp"

namespace qor::docker {

namespace {

// A manager that lost its quorum answers slowly or not at all.
constexpr std::chrono::seconds kCallLimit{60};

using detail::CallError;
using detail::Lower;
using detail::Member;
using detail::Settings;
using detail::Text;

// Commands whose output is collected go through here and share the limit. Logs and TaskLogs build
// their commands themselves.
base::ProcessOutput run(base::ProcessRunner& runner, std::vector<std::string> argv) {
  return detail::RunCollect(runner, std::move(argv), kCallLimit);
}

// The whole text must be a number from 0 up to the largest int. "3" gives 3; "" and an overflowing
// number fail in from_chars, "3x" fails because reading stops before the end, and "-1", which
// from_chars accepts, fails the sign test.
std::optional<int> count(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The image a service was given, without the digest the engine pinned on deploy.
std::string withoutDigest(const std::string& image) {
  // "repo/app:1.2@sha256:ab" becomes "repo/app:1.2", which can be compared with the image named in
  // a stack file.
  const auto at = image.find('@');
  return at == std::string::npos ? image : image.substr(0, at);
}

}  // namespace

// Cuts at the last dot, since a service name may hold dots itself: "shop_api.v1.2" gives
// "shop_api.v1". A name without a dot comes back whole.
std::string SwarmTask::Service() const {
  const auto dot = Name.rfind('.');
  return dot == std::string::npos ? Name : Name.substr(0, dot);
}

Result<std::vector<SwarmService>> ParseStackServices(std::string_view output) {
  std::vector<SwarmService> out;
  try {
    for (const auto& line : base::SplitLines(output)) {
      const std::string l = base::TrimSpace(line);
      if (l.empty()) continue;
      const auto obj = nlohmann::json::parse(l);
      SwarmService s;
      s.Name = Text(obj, "Name");
      s.Image = withoutDigest(Text(obj, "Image"));
      // "2/3", or "2/3 (max 1 per node)" under a cap per node.
      const std::string replicas = Text(obj, "Replicas");
      // Without a space find gives npos and the whole text is kept. "2/3 (max 1 per node)" leaves
      // "2/3", which splits into 2 running and 3 desired.
      const std::string head = replicas.substr(0, replicas.find(' '));
      const auto slash = head.find('/');
      std::optional<int> running, desired;
      if (slash != std::string::npos) {
        running = count(std::string_view(head).substr(0, slash));
        desired = count(std::string_view(head).substr(slash + 1));
      }
      // A missing or unreadable count is an error and not zero, so that it cannot be taken for a
      // service with no tasks. One such line fails the whole reading.
      if (s.Name.empty() || !running || !desired) {
        return Fail(Errorf("lendo os servicos da stack: linha inesperada: {}", base::Quote(l)));
      }
      s.Running = *running;
      s.Desired = *desired;
      out.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo os servicos da stack: {}", e.what()));
  }
  // Sorted by name, so the result does not depend on the order the engine printed.
  std::sort(out.begin(), out.end(), [](const SwarmService& a, const SwarmService& b) { return a.Name < b.Name; });
  return out;
}

// Keeps the engine's order and all the tasks it prints, replaced ones included; DesiredState and
// State are there for the caller to tell them apart.
Result<std::vector<SwarmTask>> ParseStackTasks(std::string_view output) {
  std::vector<SwarmTask> out;
  try {
    for (const auto& line : base::SplitLines(output)) {
      const std::string l = base::TrimSpace(line);
      if (l.empty()) continue;
      const auto obj = nlohmann::json::parse(l);
      SwarmTask t;
      t.ID = Text(obj, "ID");
      t.Name = Text(obj, "Name");
      t.Image = withoutDigest(Text(obj, "Image"));
      t.Node = Text(obj, "Node");
      t.DesiredState = Lower(Text(obj, "DesiredState"));
      // "Running 5 minutes ago", "Starting 2 seconds ago", "Pending 3 seconds ago"
      const std::string current = Text(obj, "CurrentState");
      t.State = Lower(current.substr(0, current.find(' ')));
      t.Error = Text(obj, "Error");
      // Only ID and Name are required. A task not yet placed has no Node, and an empty State or
      // Error is accepted too.
      if (t.ID.empty() || t.Name.empty()) {
        return Fail(Errorf("lendo as tarefas da stack: linha inesperada: {}", base::Quote(l)));
      }
      out.push_back(std::move(t));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo as tarefas da stack: {}", e.what()));
  }
  return out;
}

Result<ServiceInspect> ParseServiceInspect(std::string_view json) {
  try {
    const auto doc = nlohmann::json::parse(base::TrimSpace(json));
    // One name was asked for, so exactly one element is expected; the check also makes doc[0]
    // below valid.
    if (!doc.is_array() || doc.size() != 1) {
      return Fail(Error("lendo o servico: resposta do docker service inspect inesperada"));
    }
    const auto& svc = doc[0];
    ServiceInspect out;
    // Member gives a shared null for anything missing, so the chain can break at any level and
    // Image just ends up empty.
    out.Image = withoutDigest(Text(Member(Member(Settings(svc), "TaskTemplate"), "ContainerSpec"), "Image"));
    // A service in global mode has no "Replicated" object and keeps Replicas at 0, the same value
    // as a replicated service scaled to zero.
    const auto& replicas = Member(Member(Settings(svc), "Mode"), "Replicated");
    if (replicas.is_object()) {
      const auto& r = Member(replicas, "Replicas");
      if (r.is_number_integer()) out.Replicas = r.get<int>();
    }
    // A service that was never updated has no UpdateStatus, which leaves both fields empty. State
    // is kept as the engine writes it, not lowered as for tasks.
    const auto& update = Member(svc, "UpdateStatus");
    out.Update.State = Text(update, "State");
    out.Update.Message = Text(update, "Message");
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo o servico: {}", e.what()));
  }
}

Status CheckSwarmName(std::string_view name) {
  // The empty test comes before front(), which needs a character. A leading '-' would read as an
  // option, and '=' is refused, which keeps the SERVICE=N pairs in Scale unambiguous.
  const bool ok =
      !name.empty() && name.size() <= 128 && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
      });
  if (!ok) return Fail(Errorf("nome invalido para o Swarm: {}", base::Quote(name)));
  return {};
}

// Success means the command succeeded; whether the tasks are running is read afterwards with
// Services and Tasks.
Status SwarmStackClient::Deploy(const std::string& file, const std::string& stack) {
  if (auto st = CheckSwarmName(stack); !st) return st;
  // Every node pulls the images itself, with the credentials of this host.
  auto o = run(*runner_, {"docker", "stack", "deploy", "--prune", "--with-registry-auth", "-c", file, stack});
  if (!o.ok()) return Fail(CallError(o, "docker stack deploy"));
  return {};
}

Result<std::vector<SwarmService>> SwarmStackClient::Services(const std::string& stack) {
  if (auto st = CheckSwarmName(stack); !st) return Fail(st.error());
  auto o = run(*runner_, {"docker", "stack", "services", "--format", "{{json .}}", stack});
  if (!o.ok()) return Fail(CallError(o, "docker stack services"));
  return ParseStackServices(o.out);
}

Result<std::vector<SwarmTask>> SwarmStackClient::Tasks(const std::string& stack) {
  if (auto st = CheckSwarmName(stack); !st) return Fail(st.error());
  auto o = run(*runner_, {"docker", "stack", "ps", "--no-trunc", "--format", "{{json .}}", stack});
  // The command fails for a stack with nothing in it, so that case is told apart by the engine's
  // message, lowered before the search, and becomes an empty list. Any other failure is still
  // reported.
  if (!o.ok()) {
    // A stack without services: "nothing found in stack".
    if (Lower(o.err).find("nothing found in stack") != std::string::npos) return std::vector<SwarmTask>{};
    return Fail(CallError(o, "docker stack ps"));
  }
  return ParseStackTasks(o.out);
}

Result<ServiceInspect> SwarmStackClient::Inspect(const std::string& service) {
  if (auto st = CheckSwarmName(service); !st) return Fail(st.error());
  auto o = run(*runner_, {"docker", "service", "inspect", service});
  if (!o.ok()) return Fail(CallError(o, "docker service inspect"));
  return ParseServiceInspect(o.out);
}

Status SwarmStackClient::Scale(const std::vector<std::pair<std::string, int>>& counts) {
  // Nothing to scale counts as success; docker would refuse the command without a SERVICE=N pair.
  if (counts.empty()) return {};
  std::vector<std::string> argv = {"docker", "service", "scale", "--detach"};
  // All names are checked before the command runs, so one bad name means no service is scaled. The
  // pair {"shop_web", 3} becomes "shop_web=3".
  for (const auto& [service, n] : counts) {
    if (auto st = CheckSwarmName(service); !st) return st;
    argv.push_back(fmt::format("{}={}", service, n));
  }
  auto o = run(*runner_, argv);
  if (!o.ok()) return Fail(CallError(o, "docker service scale"));
  return {};
}

// --force replaces the tasks even when the service's settings have not changed. With --detach the
// command does not wait for the replacement; Inspect shows its progress in Update.
Status SwarmStackClient::ForceUpdate(const std::string& service) {
  if (auto st = CheckSwarmName(service); !st) return st;
  auto o = run(*runner_, {"docker", "service", "update", "--detach", "--force", service});
  if (!o.ok()) return Fail(CallError(o, "docker service update"));
  return {};
}

Status SwarmStackClient::Logs(const std::string& service, bool follow, const std::string& tail,
                              const std::string& since) {
  if (auto st = CheckSwarmName(service); !st) return st;
  std::vector<std::string> argv = {"docker", "service", "logs", "--timestamps"};
  if (follow) argv.push_back("--follow");
  // An empty tail or since leaves the option out, and docker's own default applies.
  if (!tail.empty()) argv.insert(argv.end(), {"--tail", tail});
  if (!since.empty()) argv.insert(argv.end(), {"--since", since});
  argv.push_back(service);
  // Not sent through run: its time limit would cut off a log that is being followed. The output is
  // not returned to the caller, so the error below carries no text from docker.
  auto o = runner_->Run(base::Command::Attached(argv));
  if (!o.ok()) return Fail(Wrapf(*o.error, "docker service logs: "));
  return {};
}

Result<std::string> SwarmStackClient::TaskLogs(const std::string& task_id, int lines) {
  if (auto st = CheckSwarmName(task_id); !st) return Fail(st.error());
  auto c = base::Command::Combined({"docker", "service", "logs", "--raw", "--tail", std::to_string(lines), task_id});
  // Set by hand because this command does not pass through run; without it the shared limit would
  // not apply here.
  c.timeout = kCallLimit;
  auto o = runner_->Run(c);
  if (!o.ok()) return Fail(CallError(o, "docker service logs"));
  return o.out;
}

}  // namespace qor::docker
