#pragma once
// Completion words of the backup argument: the service keys of the stack
// catalogue and "all". backup keeps its own function, apart from the one
// start, stop and restart share, so the two can change apart.

#include <string>
#include <vector>

namespace qor::cmd {

std::vector<std::string> BackupWords();
// The stack words of status, logs and upgrade: the service keys.
std::vector<std::string> StackWords();
// What install takes: full and each stack's service key.
std::vector<std::string> InstallWords();

}  // namespace qor::cmd
