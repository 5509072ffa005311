#pragma once
// The per-service .env files: presence, status line, backup and reading
// (the deployment plan writes them).

#include <string>
#include <string_view>
#include <vector>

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
// One "NAME=value\n" line of an .env file. The value is written as it is
// (blanks, quotes, '=' and '#' included), which ReadEnv gives back exactly;
// a value with a control character could not be, and is refused.
Result<std::string> EnvLine(std::string_view name, std::string_view value);

struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};
// The variables of an .env text as EnvLine writes them: the name up to the
// first '=' (blanks before it ignored), the value everything after it.
// Blank and comment lines are skipped. A line without '=' continues the
// value before it (a file written before values were checked, with a line
// break inside a value), so that the value is read, and masked, whole.
std::vector<EnvVar> ReadEnv(std::string_view text);

}  // namespace qor::setup
