#pragma once
// What a command works with: the three seams, the logger, the host locations
// and the stack catalogue. main builds the real one and passes it down to the
// command actions; domain objects keep a reference to it or take the pieces
// they need. Nothing reaches for a process-wide default, so tests build one
// with fakes and a temporary root.

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/stacks.hpp"
#include "base/terminal.hpp"

namespace qor::base {

// The fixed places on the host the program reads and writes.
struct HostPaths {
  std::string Qor = "/opt/qor";                      // the platform's own tree
  std::string Zolt = "/etc/zolt";                    // service directories and .env files
  std::string SystemdUnits = "/etc/systemd/system";  // local systemd units
  std::string OSRelease = "/etc/os-release";

  // The same layout below `root` (tests and tools working on another root).
  static HostPaths Under(std::string_view root);

  std::string ConfigDir() const;   // <Qor>/etc: qor.yml and the Compose files
  std::string ConfigFile() const;  // <Qor>/etc/qor.yml
};

struct Context {
  ProcessRunner& runner;
  Terminal& terminal;
  Clock& clock;
  log::Logger& logger;
  HostPaths paths;
  const StackCatalogue& stacks = Stacks();
  // The configuration file the command works on (--config, default
  // paths.ConfigFile()).
  std::string config_path = paths.ConfigFile();
};

}  // namespace qor::base
