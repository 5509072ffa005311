#pragma once
// The process logger of the pre-run step.

#include <memory>

#include "base/log.hpp"

namespace qor::cmd {

// Creates the text logger on standard error (debug level with --verbose,
// info otherwise), keeps it and installs it as the process-wide default.
void initLogger(bool verbose);
// The logger made by the last initLogger, or nullptr before it ran.
std::shared_ptr<log::Logger> Logger();

}  // namespace qor::cmd
