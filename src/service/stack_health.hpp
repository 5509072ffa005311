#pragma once
// When a stack counts as up: the verdict behind `status`'s exit status.
//
// A container is up when it runs and, where it has a health check, is
// healthy. A container of a one-shot service (restart policy "no" or
// "on-failure", or none: an init job) is up as well once it has finished
// with exit status 0. A stack is up when it has at least one container and
// every one of them is up. The systemd unit is not counted: start and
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

// A one-shot container that finished its work.
bool Completed(const StackStatus& stack, const docker::ServiceStatus& c);
bool ContainerUp(const StackStatus& stack, const docker::ServiceStatus& c);
bool StackUp(const StackStatus& stack);

// The stacks status reports on: the installed ones, the one the operator
// named, and any that still has containers.
bool Reported(const StackStatus& stack, bool named);

// True when at least one stack is reported and every reported stack is up.
bool AllUp(const std::vector<StackStatus>& stacks, bool named);

}  // namespace qor::service
