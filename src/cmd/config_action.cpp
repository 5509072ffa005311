#include "cmd/actions.hpp"

namespace qor::cmd {

Status runConfigShow(const Args&) { return Fail(notAvailableYet("config show")); }

}  // namespace qor::cmd

namespace qor::cmd {
Status runConfigSet(const Args&) { return Fail(notAvailableYet("config set")); }
}  // namespace qor::cmd
