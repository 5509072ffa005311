#include "cmd/actions.hpp"

namespace qor::cmd {

Status runSupport(const Args&) { return Fail(notAvailableYet("support")); }

}  // namespace qor::cmd
