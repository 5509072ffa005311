#include "cmd/actions.hpp"

namespace qor::cmd {

// Replaced by the real gate (root, distribution, Docker, base directories).
Status prerequisiteGate(const std::string&) { return {}; }

}  // namespace qor::cmd
