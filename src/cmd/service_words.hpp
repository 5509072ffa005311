#pragma once
// Completion words of the backup argument: the service keys of the stack
// catalogue and "all". backup keeps its own function, apart from the one
// start, stop and restart share, so the two can change apart.

#include <string>
#include <vector>

namespace qor::cmd {

std::vector<std::string> BackupWords();

}  // namespace qor::cmd
