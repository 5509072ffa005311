#pragma once
// The prerequisite gate's parts, exposed so that each can be exercised alone.

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/actions.hpp"
#include "platform/prereqs.hpp"

namespace qor::cmd {

// Commands that never need the host checks (their own names).
bool gateSkips(const std::string& command_name);

// The four checks in the order the gate runs them.
struct HostChecks {
  std::function<Status()> root;
  std::function<Status()> os;
  std::function<Status()> docker;
  std::function<Status()> directories;
};
// With `assume_yes` the Docker check installs a missing Docker without asking.
HostChecks DefaultHostChecks(base::Context& ctx, bool assume_yes = false);

// The gate with its checks for one command line: root and the distribution,
// Docker when the command needs the engine, then the base directories.
Status runGate(const GateRequest& request, const HostChecks& checks);

// Makes sure Docker is usable; when it is missing, asks the operator on the
// terminal (or, with `assume_yes`, asks nothing) and installs it.
Status ensureDocker(base::Context& ctx, bool assume_yes = false);

}  // namespace qor::cmd
