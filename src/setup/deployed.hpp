#pragma once
// Whether a service whose .env is already there was ever deployed. The .env
// files are written first in an install, before the Compose files, the units
// and the containers; an install that stopped after writing them leaves
// services that look configured but do not run.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "setup/directories.hpp"

namespace qor::setup {

struct Undeployed {
  std::string Service;  // the operator's word: manager, worker-agent, ...
  std::string Why;      // what is missing, for the operator
};

// The rows whose deployment is not complete: the stack's Compose file or
// systemd unit is missing, or a service its Compose file declares has no
// container. Fails when the containers cannot be listed: nothing can be
// said then.
Result<std::vector<Undeployed>> UndeployedServices(base::Context& ctx, const std::vector<ServiceDir>& rows);

}  // namespace qor::setup
