#include "cmd/actions.hpp"

namespace qor::cmd {

Status runGenerate(const Args&, const std::string&) { return Fail(notAvailableYet("generate")); }

}  // namespace qor::cmd
