#pragma once
// The stack manager: the one object through which commands act on stacks.
// It ties the Compose generator, the Compose client and the systemd unit
// manager together around the fixed file locations.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/stacks.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "docker/client.hpp"
#include "systemd/manager.hpp"

namespace qor::service {

// The state of one stack.
struct StackStatus {
  const base::StackEntry* Stack = nullptr;        // its catalogue row
  std::vector<docker::ServiceStatus> Containers;  // empty when none could be listed
  bool SystemdUp = false;                         // the stack's unit is active
  bool Installed = false;                         // its Compose file is there
  std::set<std::string> OneShot;                  // services that run once and exit
  std::vector<std::string> Declared;              // services of its Compose file, in file order
  std::string ListError;                          // why the containers could not be listed
};

// Stack name -> true for the stacks whose images were built locally in this run.
using BuiltSet = std::map<std::string, bool>;
// Called with a stack name just before that stack's images are built locally.
using BuildCallback = std::function<void(const std::string& stack)>;

// Where the manager works; the defaults are the real host locations. Tests
// point them into a temporary directory and pass fakes.
struct ManagerOptions {
  base::ProcessRunner& runner;
  base::Clock& clock;
  log::Logger& logger;
  std::string configDir;  // empty: DefaultPaths().Config (/opt/qor/etc)
};

// The host locations and seams of a command's context.
ManagerOptions ManagerOptionsFrom(base::Context& ctx);

class Manager;
// The manager acts on the files the deployment plan wrote; it renders none,
// and reads nothing of `cfg`.
Result<Manager> NewManager(const config::Config& cfg, ManagerOptions opts);

class Manager {
 public:
  // Stacks whose Compose file is missing are skipped without error. An empty
  // name list means every stack. `built` may be nullptr.
  qor::Status Start(const BuiltSet* built, const std::vector<std::string>& names);
  qor::Status Stop(const std::vector<std::string>& names);
  qor::Status Restart(const std::vector<std::string>& names);
  // Never fails: a stack whose containers cannot be listed has none. Every
  // container is listed, stopped ones included.
  std::vector<StackStatus> StackStatuses(const std::vector<std::string>& names);
  // The same for `status`, with every stack's containers from one engine
  // call (ProjectContainers) instead of one Compose call per stack.
  std::vector<StackStatus> PlatformStatuses(const std::vector<std::string>& names);

  // Pulls each stack's images; a stack the registry refuses is built locally
  // (after `onBuild`, when given) and marked in the returned set. A stack
  // whose every image the engine already holds under the exact reference of
  // its Compose file (loaded from an archive on a host without the
  // registry, say) is handled as SetPresentImages says.
  Result<BuiltSet> PullOrBuild(const BuildCallback& onBuild, bool live, const std::vector<std::string>& names);
  // The same for one stack from another Compose file (an upgrade's files
  // before they replace the installed ones), pulling only `services` (every
  // one when empty).
  Result<bool> PullOrBuildFile(const BuildCallback& onBuild, const std::string& stack, const std::string& file,
                               const std::vector<std::string>& services);
  // The one wait for health: polls every 2 seconds (the first look at once,
  // the last at the deadline) until the stack is up as status judges it
  // (StackUp: every declared service has a container, every container runs
  // and is healthy where it has a check, a one-shot job has finished with
  // 0). At the deadline it fails naming each container not up with its
  // state, and each declared service without one. A limit of zero looks
  // once.
  qor::Status WaitHealthy(const std::string& stack, std::chrono::seconds limit);
  // `up -d` of one stack; `noPull` uses only the images already on the host.
  qor::Status Up(const std::string& stack, bool noPull);

  // The Compose client, for what the stack operations above do not cover.
  docker::Client& Docker() { return docker_; }
  // Skip: a stack whose images are all present is not pulled (install).
  // Refresh: it is pulled, for newer images under the same tag, and a
  // failed pull leaves the present images in use instead of failing
  // (upgrade, which must not stop on an unreachable registry either).
  enum class PresentImages { Skip, Refresh };
  void SetPresentImages(PresentImages mode) { presentImages_ = mode; }
  // True when the stack's Compose file names images and the engine holds
  // every one of them under that exact reference.
  bool ImagesPresent(const std::string& stack) const;

  // True unless the stack's Compose file is definitely missing (the same
  // test by which Start, Stop and Restart skip a stack).
  bool IsInstalled(const std::string& stack) const;

  // Fixed locations derived from the configuration directory.
  std::string composeFile(const std::string& stack) const;
  const std::string& configDir() const { return configDir_; }

 private:
  friend Result<Manager> NewManager(const config::Config& cfg, ManagerOptions opts);
  explicit Manager(ManagerOptions opts);

  qor::Status forEachInstalled(const std::vector<std::string>& names, const char* skipMsg, const char* actionMsg,
                               const std::function<qor::Status(const base::StackEntry&, const std::string& file,
                                                               const std::string& project)>& op);

  log::Logger& logger() const { return *logger_; }
  // The stack's containers and what its Compose file declares; the unit
  // is not asked.
  StackStatus containersOf(const base::StackEntry& s);
  // What the stack's Compose file says (installed, declared and one-shot
  // services); no container is listed and the unit is not asked.
  StackStatus declaredOf(const base::StackEntry& s) const;
  // Pull of one stack's file; true when its images were built locally.
  // True when the Compose file names images and every one is present.
  bool imagesPresentIn(const std::string& file) const;
  Result<bool> pullOrBuild(const BuildCallback& onBuild, bool live, const std::string& stack, const std::string& file,
                           const std::vector<std::string>& services);

  log::Logger* logger_;
  base::Clock* clock_;
  base::ProcessRunner* runner_;
  PresentImages presentImages_ = PresentImages::Skip;
  std::string configDir_;
  docker::Client docker_;
  systemd::Manager systemd_;
};

}  // namespace qor::service
