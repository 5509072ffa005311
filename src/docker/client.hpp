#pragma once
// The Compose client: the only place that runs `docker compose`. Every
// operation names one Compose file and one project. It lists containers but
// judges none: when a stack counts as healthy is decided in one place,
// service/stack_health.hpp, and waited for by the stack manager.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace qor::docker {

// One container as Compose lists it; fields are empty when Compose gives nothing.
struct ServiceStatus {
  std::string Name;
  std::string State;
  std::string Health;
  std::string Ports;
  // Given only by ComposePSAll: the Compose service and the exit code of a
  // container that has stopped.
  std::string Service;
  int ExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// One container as the engine describes it.
struct ContainerInfo {
  std::string Name;       // without the leading slash
  std::string Image;      // ID of the image it was created from ("sha256:...")
  std::string StartedAt;  // RFC 3339, as the engine gives it
  bool operator==(const ContainerInfo&) const = default;
};

// The Compose file has no service with a build directive, so a local build is
// impossible. Recognise it with err.Is(ErrNoBuildDirective()).
const Error& ErrNoBuildDirective();

// True when the error (or anything it wraps) says the registry refused or
// does not know an image.
bool IsPullAccessError(const Error& err);
bool IsPullAccessError(const Error* err);  // false for nullptr

// Parses the output of `ps --format "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}"`,
// or, when `extended`, of the same followed by "\t{{.Service}}\t{{.ExitCode}}"
// (JSON rows then give Service and ExitCode as well).
// Lines that hold JSON (one array, or one object per line, as newer Compose
// releases print when asked for json) are understood as well.
Result<std::vector<ServiceStatus>> ParsePS(std::string_view output, bool extended = false);

// One container of a Compose project as the engine lists it.
struct ProjectContainer {
  std::string Project;   // Compose's project label
  ServiceStatus Status;  // Service and ExitCode included, as ComposePSAll gives them
  bool operator==(const ProjectContainer&) const = default;
};

// Parses the output of ProjectContainers' `docker ps`: name, state, status
// text ("Up 2 minutes (healthy)", "Exited (137) 3 seconds ago"), ports,
// project, service and one-off mark, tab-separated. The health and the exit
// code come from the status text; one-off containers (`compose run`) are
// left out, as Compose's own listing leaves them out.
std::vector<ProjectContainer> ParseProjectContainers(std::string_view output);

class Client {
 public:
  // Child processes go through `runner` and records to `logger`; both must
  // outlive the client.
  Client(base::ProcessRunner& runner, log::Logger& logger);

  Status ComposeUp(const std::string& file, const std::string& project);
  Status ComposeUpNoPull(const std::string& file, const std::string& project);
  Status ComposeDown(const std::string& file, const std::string& project);
  // Restarts every service of the project, or only `services` when given.
  Status ComposeRestart(const std::string& file, const std::string& project,
                        const std::vector<std::string>& services = {});
  // Pulls every image of the project, or only those of `services` when given.
  Status ComposePull(const std::string& file, const std::string& project,
                     const std::vector<std::string>& services = {});
  // Pull with Compose's own display on the operator's terminal. On failure a
  // quiet `pull --quiet` with the error stream collected follows; the error
  // returned shows only the exit status (the operator saw the rest) and wraps
  // that second run's message, so IsPullAccessError still recognises a
  // refused image.
  Status ComposePullLive(const std::string& file, const std::string& project);
  // Fails with ErrNoBuildDirective() when no service can be built.
  Status ComposeBuild(const std::string& file, const std::string& project);
  Result<std::vector<ServiceStatus>> ComposePS(const std::string& file, const std::string& project);
  // Every container of the project, stopped ones included (`ps --all`), with
  // its service and exit code.
  Result<std::vector<ServiceStatus>> ComposePSAll(const std::string& file, const std::string& project);
  // Every container of every Compose project on the engine, stopped ones
  // included, in one `docker ps --all` call; by name within a project, the
  // order Compose lists them in.
  Result<std::vector<ProjectContainer>> ProjectContainers();
  // Output goes to the terminal. An empty tail passes no --tail, an empty
  // since no --since; the caller checks both values.
  Status ComposeLogs(const std::string& file, const std::string& project, bool follow, const std::string& tail,
                     const std::vector<std::string>& services, const std::string& since = {});

  // What the engine says about containers, by name (`docker inspect`).
  // Names it does not know are left out.
  Result<std::vector<ContainerInfo>> InspectContainers(const std::vector<std::string>& names);
  // The ID ("sha256:...") of the local image a reference names; a failure
  // when there is none.
  Result<std::string> ImageID(const std::string& ref);
  // Points `ref` at the local image `id` (`docker tag`).
  Status TagImage(const std::string& id, const std::string& ref);
  // The last `tail` lines a container wrote, both streams in order.
  Result<std::string> ContainerLogs(const std::string& name, int tail);
  // The engine's data directory (`docker info`), empty when it does not say.
  Result<std::string> DockerRootDir();

  const std::string& composeBin() const { return composeBin_; }

 private:
  std::vector<std::string> composeArgv(const std::string& file, const std::string& project,
                                       const std::vector<std::string>& args) const;
  Status runCompose(const std::string& file, const std::string& project, const std::vector<std::string>& args);
  Status runComposeLive(const std::string& file, const std::string& project, const std::vector<std::string>& args);
  Result<std::string> runComposeOutput(const std::string& file, const std::string& project,
                                       const std::vector<std::string>& args);
  base::ProcessRunner& runner() const { return *runner_; }
  log::Logger& logger() const { return *logger_; }

  std::string composeBin_ = "docker";
  base::ProcessRunner* runner_;
  log::Logger* logger_;
};

}  // namespace qor::docker
