#pragma once
// The branch of start, stop, restart, status and logs for the stacks that
// run on the Swarm (service::OnSwarm), and scale.

#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"

namespace qor::cmd {

enum class SwarmOp { Start, Stop, Restart };

// The configuration says swarm.
bool SwarmInUse(Context& ctx);
// The line names a stack that runs on the Swarm.
bool SwarmNamed(Context& ctx, const Args& args);
// `op` on the stack the line names when it runs on the Swarm, or on every
// installed Swarm stack when none is named (a start or restart waits for
// health). True when it acted on one.
Result<bool> RunSwarmStackOp(Context& ctx, const Args& args, SwarmOp op);
// status when the configuration says swarm: the Compose stacks as always,
// then each Swarm stack's services (running/desired) and tasks (node,
// state, health). Exit 3 when a stack reported is not up.
Status RunSwarmStatus(Context& ctx, const config::Config& cfg, service::Manager& mgr, const Args& args, bool json);
// docker service logs of the services named, or of each one of the stack.
Status RunSwarmLogs(Context& ctx, const base::StackEntry& e, const Args& services, const LogsFlags& flags);

}  // namespace qor::cmd
