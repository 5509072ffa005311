#include "cmd/actions.hpp"

namespace qor::cmd {

Status runUpdate(const Args&, bool) { return Fail(notAvailableYet("update")); }

}  // namespace qor::cmd
