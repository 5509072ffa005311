#pragma once
// Turning what the operator types for a service into stacks.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qor::cmd {

// At most one name (a stack name, or a unit name as typed); an empty list
// means all stacks. Accepts service names and the short forms db and minio.
Result<std::vector<std::string>> resolveServiceArg(std::string_view arg);

// Shell completion words of start, stop and restart.
std::vector<std::string> serviceArgCompletions();

}  // namespace qor::cmd
