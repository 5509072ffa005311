#include "cmd/actions.hpp"

namespace qor::cmd {

Status runRestore(const Args&, const RestoreFlags&) { return Fail(notAvailableYet("restore")); }

}  // namespace qor::cmd
