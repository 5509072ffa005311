#pragma once
// The deployment plan: every file of a stack this tool owns, rendered from
// the configuration in one place. Install writes it, apply compares it with
// the disk and writes what differs, upgrade stages its Compose files; no
// other code renders a stack's file. A new kind of file (a Swarm stack file,
// say) is one more entry of StackFiles.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace qor::setup {

// SwarmStack: the stack file `docker stack deploy` reads, in place of the
// Compose file and the unit of a stack that runs on a Swarm.
enum class FileKind { Env, Compose, Balancer, Unit, SwarmStack };

// One file of a stack as the configuration gives it.
struct StackFile {
  FileKind kind = FileKind::Compose;
  std::string stack;
  std::string path;
  std::string text;
  // A new file gets `mode`, its missing directories `dir_mode`, and belongs
  // to `owner`, the user qorctl runs as; a file already there keeps its
  // mode and owner.
  mode_t mode = 0640;
  mode_t dir_mode = 0755;
  std::string owner = "root";
  // The containers a change of this file creates or recreates (every
  // container of its stack for an .env or Compose file, the balancer for
  // its static file); none for a file read while running (the balancer's
  // dynamic file) or a unit (systemd is reloaded instead).
  std::vector<std::string> containers;
};

// The files of one catalogue stack, in this order: its .env, its Compose
// file, the balancer's static and dynamic files (the stack with the
// balancer), its unit. A stack that runs on a Swarm (service::OnSwarm) has
// its .env and its Swarm stack file instead: no Compose project and no unit
// start it on this host.
Result<std::vector<StackFile>> StackFiles(const config::Config& cfg, std::string_view stack,
                                          const base::HostPaths& paths);

// The files of `stacks` (by name), in catalogue order whatever the order
// given.
Result<std::vector<StackFile>> DeployPlan(const config::Config& cfg, const std::vector<std::string>& stacks,
                                          const base::HostPaths& paths);

// The words of a kind in the operator's listings: ".env", "compose",
// "traefik", "unit systemd", "stack swarm".
const char* KindWord(FileKind kind);

}  // namespace qor::setup
