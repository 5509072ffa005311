#pragma once
// Turning what the operator types for a service into stacks.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stacks.hpp"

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
Result<std::vector<const base::StackEntry*>> namedOrAllStacks(const std::vector<std::string>& args);
// "manager, worker-agent, alert-report, database, s3"
std::string stackWordList();

// How long start and upgrade wait for a stack to become healthy: 5 minutes
// (health_limit.cpp). A test build of qorctl may link a shorter one of its own.
extern const std::chrono::seconds kHealthLimit;

// Runs `wait` under the spinner "Aguardando <stack> ficar healthy..." that
// shows the time elapsed and the limit; the line ends ticked or crossed by
// its outcome, which is returned.
Status waitHealthyWithSpinner(base::Context& ctx, const std::string& stack, std::chrono::seconds limit,
                              const std::function<Status()>& wait);

// Shell completion words of start, stop and restart.
std::vector<std::string> serviceArgCompletions();

}  // namespace qor::cmd
