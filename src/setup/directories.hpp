#pragma once
// The installable services (one per stack of the catalogue), their configuration directories under /etc/zolt
// and the .env file each one keeps there.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qor::setup {

// One installable service. Rows are passed by value.
struct ServiceDir {
  std::string Name;       // display name
  std::string Key;        // command-line word and directory name
  std::string StackName;  // stack that runs the service
  std::string BasePath;   // <base>/<Key>
  std::string ConfigDir;  // BasePath + "/config"; holds the .env file
  bool operator==(const ServiceDir&) const = default;
};

// The five rows in table order, a fresh list on each call.
std::vector<ServiceDir> AllServiceDirs();
// The same rows with their directories below `base` instead of /etc/zolt
// (tests and tools that work on another root).
std::vector<ServiceDir> ServiceDirsUnder(const std::string& base);

// Path of the row's .env file.
std::string EnvFilePath(const ServiceDir& row);

// Creates `base` (0755) and each row's BasePath and ConfigDir (0700),
// tightening directories that already existed to 0700.
Status EnsureServiceDirs(const std::vector<ServiceDir>& rows, const std::string& base, log::Logger& logger);

}  // namespace qor::setup
