#include "cmd/actions.hpp"

namespace qor::cmd {

Status runBackup(const Args&, const BackupFlags&) { return Fail(notAvailableYet("backup")); }

}  // namespace qor::cmd
