// The agent's health check on a Swarm and the update's monitor window, alone
// in their file: a test build of qorctl that defines its own kSwarmTimings
// links instead of this one. The check is the Compose file's; the monitor
// window outlasts the time a failing check takes to mark a task unhealthy
// (retries times the interval).
#include "compose/generator.hpp"

namespace qor::compose {

const SwarmTimings kSwarmTimings{
    .HealthInterval = "5s",
    .HealthTimeout = "10s",
    .HealthRetries = 12,
    .HealthStartPeriod = "60s",
    .Monitor = "90s",
};

}  // namespace qor::compose
