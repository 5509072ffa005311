// The health wait of the engine suite's own qorctl build (qorctl_engine):
// the platform's containers run their first health check 5 seconds after
// they start, so a minute is room for each stack's chain of checks several
// times over, and an upgrade whose new image never becomes healthy rolls
// back after 1 minute instead of 5. Linked in place of the library's
// definition (src/cmd/health_limit.cpp).
#include "cmd/service_helpers.hpp"

namespace qor::cmd {

const std::chrono::seconds kHealthLimit{60};

}  // namespace qor::cmd
