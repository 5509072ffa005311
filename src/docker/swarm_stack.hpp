#pragma once
// A Swarm stack as the manager's engine describes it: its services with
// their running and desired task counts, and their tasks (node, state,
// error), read from Docker's JSON lines; and the calls that change it
// (`docker stack deploy`, `docker service scale`, `docker service update`).
// Like the Compose client it judges nothing: when a stack counts as up is
// decided in service/swarm_health.hpp.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace qor::docker {

// One service of a stack (`docker stack services --format '{{json .}}'`).
struct SwarmService {
  std::string Name;   // <stack>_<service>
  std::string Image;  // as the service's settings name it
  int Running = 0;    // tasks running (healthy, where the service has a check)
  int Desired = 0;
  bool operator==(const SwarmService&) const = default;
};

// One task (`docker stack ps --no-trunc --format '{{json .}}'`).
struct SwarmTask {
  std::string ID;
  std::string Name;  // <stack>_<service>.<slot>
  std::string Image;
  std::string Node;          // host name; empty while not placed
  std::string DesiredState;  // lower case: "running", "shutdown", ...
  // The first word of the engine's current state, lower case: "running",
  // "starting" (a task with a health check is "starting" until healthy),
  // "pending", "preparing", "failed", "rejected", "shutdown", ...
  std::string State;
  std::string Error;
  bool operator==(const SwarmTask&) const = default;

  // <stack>_<service> out of Name.
  std::string Service() const;
};

// The update a service is going through or went through last
// (`docker service inspect`, its UpdateStatus).
struct UpdateStatus {
  // "updating", "paused", "completed", "rollback_started",
  // "rollback_paused", "rollback_completed"; empty when there was none.
  std::string State;
  std::string Message;
  bool operator==(const UpdateStatus&) const = default;
};

Result<std::vector<SwarmService>> ParseStackServices(std::string_view output);
Result<std::vector<SwarmTask>> ParseStackTasks(std::string_view output);
// The JSON array of `docker service inspect NAME`: its image and update.
struct ServiceInspect {
  std::string Image;  // the image the service was given, without the digest the engine pins
  int Replicas = 0;
  UpdateStatus Update;
};
Result<ServiceInspect> ParseServiceInspect(std::string_view json);

// Whether `name` may name a stack or a service on a command line.
Status CheckSwarmName(std::string_view name);

class SwarmStackClient {
 public:
  explicit SwarmStackClient(base::ProcessRunner& runner) : runner_(&runner) {}

  // `docker stack deploy --prune --with-registry-auth -c FILE NAME`: the
  // services the file declares created or updated, those it no longer
  // declares removed (their volumes stay).
  Status Deploy(const std::string& file, const std::string& stack);
  // The stack's services and every task the engine keeps, current and past.
  // A stack that does not exist has none.
  Result<std::vector<SwarmService>> Services(const std::string& stack);
  Result<std::vector<SwarmTask>> Tasks(const std::string& stack);
  Result<ServiceInspect> Inspect(const std::string& service);
  // `docker service scale --detach SERVICE=N ...`.
  Status Scale(const std::vector<std::pair<std::string, int>>& counts);
  // `docker service update --detach --force SERVICE`: every task replaced,
  // as update_config says.
  Status ForceUpdate(const std::string& service);
  // `docker service logs SERVICE`, straight to the terminal.
  Status Logs(const std::string& service, bool follow, const std::string& tail, const std::string& since);
  // The last `lines` lines a task wrote (`docker service logs --raw --tail`).
  Result<std::string> TaskLogs(const std::string& task_id, int lines);

 private:
  base::ProcessRunner* runner_;
};

}  // namespace qor::docker
