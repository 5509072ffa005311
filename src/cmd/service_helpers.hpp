#pragma once
// Turning what the operator types for a service into stacks.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stacks.hpp"
#include "service/registry.hpp"

namespace qor::cmd {

// At most one name (a stack name, or a unit name as typed); an empty list
// means all stacks. Accepts service names and the short forms db and minio.
Result<std::vector<std::string>> resolveServiceArg(std::string_view arg);

// The stack an operator's word names, the same words for every command that
// takes one stack: stack name, service key, short form or unit name, any
// case, blanks around ignored. An unknown word fails listing the valid ones.
Result<const base::StackEntry*> resolveStackWord(std::string_view word);
// The stack the first word names (resolveStackWord), or every stack when
// `args` is empty.
Result<std::vector<service::StackDefinition>> namedOrAllStacks(const std::vector<std::string>& args);
// "manager, worker-agent, alert-report, database, s3"
std::string stackWordList();

// Shell completion words of start, stop and restart.
std::vector<std::string> serviceArgCompletions();

}  // namespace qor::cmd
