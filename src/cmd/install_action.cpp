#include "cmd/actions.hpp"

namespace qor::cmd {

Status runInstall(const Args&) { return Fail(notAvailableYet("install")); }

}  // namespace qor::cmd
