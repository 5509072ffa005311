#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

namespace qor::cmd {

// Prints the build identity; reads no configuration and cannot fail.
Status runVersion(base::Context& ctx);

}  // namespace qor::cmd
