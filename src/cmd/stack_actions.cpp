#include "cmd/actions.hpp"

namespace qor::cmd {

Status runStart(const Args&) { return Fail(notAvailableYet("start")); }
Status runStop(const Args&) { return Fail(notAvailableYet("stop")); }
Status runRestart(const Args&) { return Fail(notAvailableYet("restart")); }
Status runStatus(const Args&) { return Fail(notAvailableYet("status")); }
Status runLogs(const Args&, bool, const std::string&) { return Fail(notAvailableYet("logs")); }

}  // namespace qor::cmd
