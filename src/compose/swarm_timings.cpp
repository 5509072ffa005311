// The agent's health check on a Swarm and the update's monitor window, alone
// in their file: a test build of qorctl that defines its own kSwarmTimings
// links instead of this one. The check is the Compose file's; the monitor
// window outlasts two of its intervals.
#include "compose/generator.hpp"

namespace qor::compose {

const SwarmTimings kSwarmTimings{
    .HealthInterval = "30s",
    .HealthTimeout = "10s",
    .HealthRetries = 10,
    .HealthStartPeriod = "60s",
    .Monitor = "60s",
};

}  // namespace qor::compose
