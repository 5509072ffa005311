#pragma once
// The registry lines of the checks on a host that already holds its images.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "config/config.hpp"
#include "platform/check.hpp"

namespace qor::platform {

// When a registry line failed but the engine holds every image the stacks
// need under its exact reference (loaded with `images load`, say), install
// and upgrade will not ask the registry: the failure becomes a warning that
// says why.
void RegistryWarnWhenImagesPresent(base::Context& ctx, const config::Config& cfg,
                                   const std::vector<std::string>& stacks, CheckResults& results);

}  // namespace qor::platform
