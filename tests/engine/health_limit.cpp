// The health wait of the engine suite's own qorctl build (qorctl_engine):
// room for the platform's 30-second health checks to pass twice over after a
// stack comes up, and an upgrade whose new image never becomes healthy rolls
// back after 2 minutes instead of 5. Linked in place of the library's
// definition (src/cmd/health_limit.cpp).
#include "cmd/service_helpers.hpp"

namespace qor::cmd {

const std::chrono::seconds kHealthLimit{120};

}  // namespace qor::cmd
