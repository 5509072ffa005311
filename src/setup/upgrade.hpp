#pragma once
// The upgrade of installed stacks to new images, without leaving the
// platform down: nothing changes until the new images are on the host, there
// is room on disk and a backup is written; then only what changed is
// recreated, each stack must become healthy, and a stack that does not
// brings the previous tag and images back by itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stacks.hpp"
#include "config/config.hpp"
#include "platform/check.hpp"

namespace qor::service {
class Manager;
}  // namespace qor::service

namespace qor::setup {

// The parts of an upgrade that tests replace.
struct UpgradeSeams {
  // The file system holding a path.
  std::function<Result<platform::DiskSpace>(const std::string& path)> disk_space;
  // Writes the backup of the configuration and the databases; gives the archive's path.
  std::function<Result<std::string>(base::Context& ctx, const config::Config& cfg)> backup;
  // Held while the backup runs, taken before its spinner's thread starts
  // (threads inherit the signal mask): the real one lets an interrupt stop
  // the backup's children. None when empty.
  std::function<std::shared_ptr<void>()> hold_interrupts;
};

// Free room an upgrade needs on the backup's file system and on Docker's.
inline constexpr uint64_t kUpgradeMinFree = platform::kQorDiskFail;

struct UpgradeRequest {
  // The stacks asked for (one named, or every stack); those not installed
  // are left out.
  std::vector<const base::StackEntry*> stacks;
  bool named = false;    // the operator named the stack
  std::string version;   // the new image tag; empty: pull the same tag again
  bool dry_run = false;  // show what would change and change nothing
  bool no_backup = false;
  // Waits until a stack brought up is healthy, showing the wait.
  std::function<Status(service::Manager& mgr, const std::string& stack)> wait_healthy;
};

// Upgrades the installed stacks of `req` under the configuration `cfg`
// (read from ctx.config_path; its tag is written there when it changes).
Status RunUpgrade(base::Context& ctx, config::Config& cfg, const UpgradeRequest& req, const UpgradeSeams& seams);

}  // namespace qor::setup
