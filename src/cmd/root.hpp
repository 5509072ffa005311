#pragma once
// The command tree: entry, global options, pre-run step and error reporting.

#include <string>

#include "base/error.hpp"

namespace qor::cmd {

void SetVersionInfo(std::string version, std::string commit);
const std::string& Version();
const std::string& Commit();

// Parses and runs the command line. Prints "Erro: ..." (and the install hint)
// on failure; true on success.
bool Execute(int argc, char** argv);

}  // namespace qor::cmd
