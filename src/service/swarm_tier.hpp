#pragma once
// A stack run as a Swarm stack (platform.orchestrator: swarm, for the
// catalogue stacks marked SwarmTier): its state as the manager's engine
// reports it, the verdict of when it is up, and the operations on it.
//
// A Swarm stack is up when every service its stack file declares exists,
// wants at least one task and has as many running as it wants, and every
// task meant to run is running. A task with a health check only becomes
// "running" once it is healthy (before that the engine says "starting"),
// so running means healthy where there is a check. A service scaled to
// zero (a stopped stack) is not up.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/stacks.hpp"
#include "config/config.hpp"
#include "docker/swarm.hpp"
#include "docker/swarm_stack.hpp"

namespace qor::service {

// The stack runs on the Swarm: the orchestrator says swarm and its
// catalogue row allows it.
bool OnSwarm(const config::Config& cfg, const base::StackEntry& stack);
bool OnSwarm(const config::Config& cfg, std::string_view stack);

struct SwarmStackStatus {
  const base::StackEntry* Stack = nullptr;
  std::string Name;                            // the stack's name on the Swarm: qor-<stack>
  bool Installed = false;                      // its stack file is there
  std::vector<std::string> Declared;           // services of its stack file, in file order
  std::vector<docker::SwarmService> Services;  // by name
  std::vector<docker::SwarmTask> Tasks;        // those meant to run (desired state running)
  std::string ListError;                       // why the engine could not be asked
};

// <stack>_<service> -> <service>
std::string ShortService(const SwarmStackStatus& st, const std::string& name);

// A task meant to run that is not running.
bool TaskUp(const docker::SwarmTask& t);
bool ServiceUp(const docker::SwarmService& s);
bool SwarmStackUp(const SwarmStackStatus& st);
// What keeps it from being up, for messages: "worker-agent(2/3)",
// "worker-agent.3 em qor-b(starting: ...)", "worker-agent-db(ausente)",
// joined with ", ".
std::string DescribeSwarmNotUp(const SwarmStackStatus& st);

// The tasks a Swarm stack runs: status lines and JSON. The JSON object has
// "stack", "name", "orchestrator": "swarm", "installed", "ok", "error"?,
// "missing", "services": [{"name", "running", "desired", "image", "ok",
// "tasks": [{"name", "node", "state", "health", "error", "ok"}]}].
std::string FormatSwarmTable(const std::vector<SwarmStackStatus>& stacks);
// `status_json` (FormatStatusJSON's document) with these stacks added to
// its "stacks" and its "ok" false when one of them is not up.
std::string AddSwarmToStatusJSON(const std::string& status_json, const std::vector<SwarmStackStatus>& stacks);

class SwarmTier {
 public:
  // `runner` and `clock` must outlive it; `config_dir` holds the stack files.
  SwarmTier(base::ProcessRunner& runner, base::Clock& clock, std::string config_dir)
      : runner_(&runner), clock_(&clock), configDir_(std::move(config_dir)), client_(runner) {}

  std::string StackFile(const base::StackEntry& stack) const;
  bool Installed(const base::StackEntry& stack) const;

  // Before a deploy: this engine is an active Swarm manager, at least one
  // ready node carries the worker label and, when the stack keeps a local
  // database or Redis, exactly one node carries docker::kWorkerDataLabel. The error says
  // which command puts it right.
  Status CheckPlacement(const config::Config& cfg, const base::StackEntry& stack);
  // `docker stack deploy` of the stack file as it is on disk.
  Status Deploy(const base::StackEntry& stack);
  SwarmStackStatus Read(const base::StackEntry& stack);
  // Polls every 5 seconds (the first look at once, the last at the
  // deadline) until SwarmStackUp; at the deadline it fails naming what is
  // not up. `limit` zero looks once. `onLook`, when given, sees each look.
  Status WaitHealthy(const base::StackEntry& stack, std::chrono::seconds limit,
                     const std::function<void(const SwarmStackStatus&)>& onLook = nullptr);
  // Every service scaled to zero: the services, their networks and volumes
  // stay, and a deploy of the stack file brings the counts it names back.
  Status Stop(const base::StackEntry& stack);
  // Every task replaced, as the update policy of its service says.
  Status Restart(const base::StackEntry& stack);

  docker::SwarmStackClient& Client() { return client_; }

 private:
  base::ProcessRunner* runner_;
  base::Clock* clock_;
  std::string configDir_;
  docker::SwarmStackClient client_;
};

}  // namespace qor::service
