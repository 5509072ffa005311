// The health wait of qorctl_short_wait, in place of the library's
// (src/cmd/health_limit.cpp): two seconds, so that an end-to-end test sees
// a stack that never comes up end the wait without waiting five minutes.
#include "cmd/service_helpers.hpp"

namespace qor::cmd {

const std::chrono::seconds kHealthLimit{2};

}  // namespace qor::cmd
