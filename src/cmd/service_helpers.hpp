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
#include "config/config.hpp"

namespace qor::service {
class Manager;
}  // namespace qor::service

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

// The configuration file, its failure worded as every command words it.
Result<config::Config> loadConfigFile(base::Context& ctx);

// How long start, restart, apply and upgrade wait for their stacks to
// become healthy: 5 minutes (health_limit.cpp). A test build of qorctl may
// link a shorter one of its own.
extern const std::chrono::seconds kHealthLimit;

// Runs `wait` under the spinner "Aguardando <stack> ficar healthy..." that
// shows the time elapsed and the limit; the line ends ticked or crossed by
// its outcome, which is returned.
Status waitHealthyWithSpinner(base::Context& ctx, const std::string& stack, std::chrono::seconds limit,
                              const std::function<Status()>& wait);

// A stack that did not come up healthy, and why.
struct NotHealthy {
  std::string stack;
  Error error;
};

// The health wait after stacks were brought up (start, restart, apply):
// each of `stacks`, in order, under the spinner above, until it is up as
// status judges it (service::Manager::WaitHealthy). They came up together,
// so `limit` runs once for all of them: a later stack gets what is left of
// it and is always looked at once. `onUp` runs for each stack that came
// up, before the next is waited for. Returns those that did not come up;
// each error begins "nao ficou healthy em <limit>: " and names every
// container not up with its state.
std::vector<NotHealthy> waitForStacks(base::Context& ctx, service::Manager& mgr, const std::vector<std::string>& stacks,
                                      std::chrono::seconds limit,
                                      const std::function<void(const std::string& stack)>& onUp = nullptr);
// Prints `head` as a failure, then one line per stack (its display name and
// error) and where to look next.
void printNotHealthy(base::Terminal& term, const std::string& head, const std::vector<NotHealthy>& unhealthy);
// "manager, worker"
std::string notHealthyNames(const std::vector<NotHealthy>& unhealthy);

// Shell completion words of start, stop and restart.
std::vector<std::string> serviceArgCompletions();

}  // namespace qor::cmd
