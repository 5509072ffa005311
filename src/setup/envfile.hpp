#pragma once
// The per-service .env files: presence, status line, backup and writing.

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "setup/directories.hpp"

namespace qor::setup {

// True when the .env file can be queried (any failure counts as absent).
bool EnvFileExists(const ServiceDir& row);
// "nao existe", "erro: ..." or "existe (modificado em ..., N bytes)".
std::string EnvFileStatus(const ServiceDir& row);
// Moves the .env file to .env.backup.<YYYYMMDD-HHMMSS> (local time from the
// clock seam) and returns the new path.
Result<std::string> BackupEnvFile(const ServiceDir& row, base::Clock& clock, log::Logger& logger);
// Writes the whole file: new files get 0600, existing ones keep their mode.
Status WriteEnvFile(std::string_view content, const ServiceDir& row, log::Logger& logger);

}  // namespace qor::setup
