// The health wait of start, restart, apply and upgrade, alone in its file:
// a test build of qorctl that defines its own kHealthLimit links instead of
// this one.
#include "cmd/service_helpers.hpp"

namespace qor::cmd {

const std::chrono::seconds kHealthLimit{300};

}  // namespace qor::cmd
