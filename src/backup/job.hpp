#pragma once
// What a backup and a restore both work with: the host's configuration and
// paths, its per-service directories, the process runner, clock and logger,
// the identity recorded in manifests, and the caller's listeners for steps
// and progress.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "setup/directories.hpp"

namespace qor::backup {

// What the manifest records about the program that made an archive.
struct Identity {
  std::string version;
  std::string host;
};

class Job {
 public:
  // `dirs` are the per-service directory rows.
  Job(const config::Config& cfg, config::Paths paths, std::vector<setup::ServiceDir> dirs, base::ProcessRunner& runner,
      base::Clock& clock, log::Logger& logger, Identity id = {});

  // Told the name of each step as it starts, and the bytes done so far with
  // the total.
  void OnStep(std::function<void(std::string_view)> f) { step_ = std::move(f); }
  void SetProgress(std::function<void(uint64_t done, uint64_t total)> f) { progress_ = std::move(f); }
  // The random tag of the temporary names inside containers (tests pin it).
  const std::string& container_tag() const { return tag_; }
  void PinContainerTag(std::string tag) { tag_ = std::move(tag); }

 protected:
  void step(std::string_view s) {
    if (step_) step_(s);
  }
  // Runs `c` unless an interrupt arrived (InterruptGuard).
  base::ProcessOutput run(const base::Command& c);
  // "/tmp/<name>-<tag>": a temporary name inside a container that carries
  // this run's random tag, so that nothing running in the container can
  // plant a link under it ahead of the run.
  std::string containerTmp(std::string_view name) const { return "/tmp/" + std::string(name) + "-" + tag_; }

  const config::Config& cfg_;
  config::Paths paths_;
  std::vector<setup::ServiceDir> dirs_;
  base::ProcessRunner& runner_;
  base::Clock& clock_;
  log::Logger& logger_;
  Identity id_;
  std::string tag_;
  std::function<void(std::string_view)> step_;
  std::function<void(uint64_t, uint64_t)> progress_;
};

}  // namespace qor::backup
