#pragma once

#include "base/error.hpp"

namespace qor::cmd {

// Prints the build identity; reads no configuration and cannot fail.
Status runVersion();

}  // namespace qor::cmd
