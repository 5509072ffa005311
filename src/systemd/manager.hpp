#pragma once
// Stack units: renders the unit file of a stack from the template carried in
// the program, writes it into systemd's directory for local units, reloads
// systemd and enables the unit. Stacks themselves are started and stopped
// through Compose; the unit only brings them up at boot.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/template.hpp"

namespace qor::systemd {

inline constexpr const char* kUnitDir = "/etc/systemd/system";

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

// Fails with "parseando templates systemd: ..." when the carried template
// cannot be parsed. Units are written below `unitDir`, systemctl runs through
// `runner` and records go to `logger` (both must outlive the manager).
Result<Manager> NewManager(std::string unitDir, base::ProcessRunner& runner, log::Logger& logger);

class Manager {
 public:
  // Writes the unit file, reloads systemd and enables the unit (it is not started).
  Status Install(const std::string& name, const std::string& description, const std::string& composeFile,
                 const std::string& projectName);
  // `systemctl is-active --quiet <name>.service` exits 0; any failure is false.
  bool IsActive(const std::string& name);
  // `systemctl enable <name>.service`, without --now.
  Status Enable(const std::string& name);
  // The unit file text for `data`.
  Result<std::string> Render(const UnitData& data) const;

  const std::string& unitDir() const { return unitDir_; }

 private:
  friend Result<Manager> NewManager(std::string unitDir, base::ProcessRunner& runner, log::Logger& logger);
  Manager(base::ProcessRunner& runner, log::Logger& logger) : runner_(&runner), logger_(&logger) {}

  Status daemonReload();
  Status systemctl(const std::vector<std::string>& args);
  base::ProcessRunner& runner() const { return *runner_; }
  log::Logger& logger() const { return *logger_; }

  base::Template tmpl_;  // the stack unit template, parsed when the manager is made
  std::string unitDir_ = kUnitDir;
  base::ProcessRunner* runner_;
  log::Logger* logger_;
};

}  // namespace qor::systemd
