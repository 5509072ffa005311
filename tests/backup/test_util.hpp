#pragma once
// Small helpers for the backup tests: shell runs through the real process
// runner and tree building.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"

namespace qor::testing {

// Runs a bash script; out holds stdout, err stderr.
inline base::ProcessOutput Bash(const std::string& script) {
  base::RealProcessRunner r;
  return r.Run(base::Command::Collect({"bash", "-c", "set -euo pipefail\n" + script}));
}

inline void PutFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  (void)base::MkdirAll(base::DirName(path), 0755);
  (void)base::WriteFile(path, content, mode);
  ::chmod(path.c_str(), mode);
}

inline std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

inline bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline std::string Q(const std::string& s) { return base::ShellQuote(s); }

}  // namespace qor::testing
