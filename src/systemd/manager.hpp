#pragma once
// Stack units: renders the unit file of a stack from the template carried in
// the program (the deployment plan writes it), reloads systemd and enables
// and asks about units. Stacks themselves are started and stopped through
// Compose; the unit only brings them up at boot.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/template.hpp"

namespace qor::systemd {

// The values given to the unit template.
struct UnitData {
  std::string Name;         // unit name without suffix (file name only)
  std::string Description;  // the stack's catalogue description
  std::string ComposeFile;  // absolute path of the stack's Compose file
  std::string ProjectName;  // Compose project name
};

// The unit file text for `data`, from the template carried in the program.
Result<std::string> RenderUnit(const UnitData& data);

class Manager;

// systemctl runs through `runner` and records go to `logger` (both must
// outlive the manager).
class Manager {
 public:
  Manager(base::ProcessRunner& runner, log::Logger& logger) : runner_(&runner), logger_(&logger) {}

  // `systemctl is-active --quiet <name>.service` exits 0; any failure is false.
  bool IsActive(const std::string& name);
  // `systemctl enable <name>.service`, without --now.
  Status Enable(const std::string& name);
  // `systemctl daemon-reload`: systemd reads the unit files again.
  Status DaemonReload();

 private:
  Status systemctl(const std::vector<std::string>& args);
  base::ProcessRunner& runner() const { return *runner_; }
  log::Logger& logger() const { return *logger_; }

  base::ProcessRunner* runner_;
  log::Logger* logger_;
};

}  // namespace qor::systemd
