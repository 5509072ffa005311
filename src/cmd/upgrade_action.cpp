#include "cmd/actions.hpp"

namespace qor::cmd {

Status runUpgrade(const Args&, const std::string&) { return Fail(notAvailableYet("upgrade")); }

}  // namespace qor::cmd
