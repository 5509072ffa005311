#pragma once
// Completion words of the backup argument. backup keeps its own list, apart
// from the one start, stop and restart share, so the two can change apart.

#include <string>
#include <vector>

namespace qor::cmd {

std::vector<std::string> BackupWords();

}  // namespace qor::cmd
