#pragma once
// Bringing the installed stacks in line with the configuration: every file
// install writes per stack is rendered in memory, compared with the one on
// disk, shown with its secrets masked, written when it differs, and the
// stacks whose files changed are brought up again through Compose.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"

namespace qor::setup {

enum class FileKind { Env, Compose, Balancer, Unit };

// One file of a stack: what is on disk and what the configuration gives.
struct PlannedFile {
  FileKind kind;
  std::string stack;
  std::string path;
  bool exists = false;
  std::string current;  // empty when missing
  std::string wanted;
  bool Changed() const { return !exists || current != wanted; }
};

struct ApplyPlan {
  std::vector<std::string> stacks;  // the installed stacks looked at, catalogue order
  std::vector<PlannedFile> files;   // every file of those stacks, changed or not

  bool Changed() const;
  // The stacks whose .env, Compose or balancer files change, catalogue order.
  // A unit alone changes nothing that runs: systemd is reloaded instead.
  std::vector<std::string> StacksToRecreate() const;
  // True when the balancer's static file changes: the balancer reads it only
  // when it starts (its dynamic files it watches).
  bool BalancerRestart() const;
};

// The balancer's service in the manager stack.
inline constexpr const char* kBalancerService = "manager-balancer";

// Where apply reads and writes, and what it runs systemctl with.
struct ApplyOptions {
  base::ProcessRunner& runner;
  log::Logger& logger;
  base::HostPaths paths;
};

// Renders the files of `stacks` (installed ones, by stack name) from `cfg`.
Result<ApplyPlan> PlanApply(const config::Config& cfg, const std::vector<std::string>& stacks,
                            const ApplyOptions& opts);

// The changed files of the plan, one block each: a per-key listing for .env
// files, a unified diff for the others; every secret of `cfg` and of the
// files on disk masked. Empty when nothing changes.
std::string DescribeChanges(const config::Config& cfg, const ApplyPlan& plan);

// Writes the .env file of each of `stacks` from `cfg` below `zolt`, as install
// writes it; upgrade keeps them in step with the Compose files it renders.
Status WriteEnvFiles(const config::Config& cfg, const std::vector<std::string>& stacks, const std::string& zolt,
                     log::Logger& logger);

// Writes the changed files with the modes install gives them (.env 0600,
// Compose and balancer files 0640, units 0644; existing files keep theirs);
// a changed unit is installed as install does (systemd reloaded, unit enabled).
Status WriteChanges(const config::Config& cfg, const ApplyPlan& plan, const ApplyOptions& opts);

}  // namespace qor::setup
