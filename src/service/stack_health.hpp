#pragma once
// When a stack counts as up: the one verdict behind `status`'s exit status
// and every wait for health (start, restart, install, upgrade, apply all
// wait through Manager::WaitHealthy, which asks StackUp).
//
// A container is up when it runs and, where it has a health check, is
// healthy. A container of a one-shot service (restart policy "no" or
// "on-failure", or none: an init job) is up as well once it has finished
// with exit status 0. A stack is up when it has at least one container,
// every one of them is up and every service its Compose file declares has a
// container. The systemd unit is not counted: start and
// install bring stacks up through Compose directly, so the unit is inactive
// on a healthy host until the next boot.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.hpp"
#include "service/manager.hpp"

namespace qor::service {

// The services of a Compose file whose containers run once and exit. A text
// that does not read as YAML has none.
std::set<std::string> OneShotServices(std::string_view compose_text);

// The services a Compose file declares, in file order. A text that does not
// read as YAML declares none.
std::vector<std::string> DeclaredServices(std::string_view compose_text);

// The declared services of `stack` that have no container at all (none
// when its containers could not be listed).
std::vector<std::string> MissingServices(const StackStatus& stack);

// A one-shot container that finished its work.
bool Completed(const StackStatus& stack, const docker::ServiceStatus& c);
bool ContainerUp(const StackStatus& stack, const docker::ServiceStatus& c);
bool StackUp(const StackStatus& stack);

// What keeps a stack from being up: a container that is not up, or a
// declared service without one.
struct Problem {
  std::string name;     // the container, or the service when it has none
  std::string service;  // the Compose service, when known
  std::string state;    // Compose's words; "ausente" for a missing container
  std::string health;
  int exit_code = 0;
  bool missing = false;
  // "manager-api(unhealthy)", "manager-task(exited 1)", "manager-api(ausente)"
  std::string Describe() const;
};
// In the order of the containers, then the missing services.
std::vector<Problem> Problems(const StackStatus& stack);

// What keeps a stack from being up, for the message of a wait that ran
// out: each problem as Describe gives it, joined with ", "; why the
// containers could not be listed, when they could not; or that there are
// none at all.
std::string DescribeNotUp(const StackStatus& stack);

// The stacks status reports on: the installed ones, the one the operator
// named, and any that still has containers.
bool Reported(const StackStatus& stack, bool named);

// True when at least one stack is reported and every reported stack is up.
bool AllUp(const std::vector<StackStatus>& stacks, bool named);

}  // namespace qor::service
