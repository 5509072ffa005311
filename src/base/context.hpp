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

// The fixed places on the host the program reads and writes: the host's
// directory layout, in this one place. Every other location is derived
// from these roots.
struct HostPaths {
  std::string Qor = "/opt/qor";                      // the platform's own tree
  std::string Zolt = "/etc/zolt";                    // service directories and .env files
  std::string SystemdUnits = "/etc/systemd/system";  // local systemd units
  std::string OSRelease = "/etc/os-release";

  // The same layout below `root` (tests and tools working on another root).
  static HostPaths Under(std::string_view root);

  std::string ConfigDir() const;   // <Qor>/etc: qor.yml and the Compose files
  std::string ConfigFile() const;  // <Qor>/etc/qor.yml
  std::string BinDir() const;      // <Qor>/bin
  std::string BackupDir() const;   // <Qor>/bkp: backups and their work directories' default
  std::string TmpDir() const;      // <Qor>/tmp: work directories of backup and restore
  std::string StateDir() const;    // <Qor>/var: what the updater keeps between runs
  std::string LogDir() const;      // <Qor>/var/log
  std::string LogFile() const;     // <Qor>/var/log/qorctl.log
  std::string QueueDir() const;    // <Qor>/var/management-queue: the management runner's queue
  std::string ScriptDir() const;   // <Qor>/scripts: the management runner's script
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
