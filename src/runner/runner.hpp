#pragma once
// Installation of the management runner: the queue directory that
// manager-api writes into, the runner script carried in the program, and the
// systemd service and timer that run it every minute.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace qor::runner {

inline constexpr const char* kScriptName = "management-runner.sh";
inline constexpr const char* kServiceUnit = "qor-management-runner.service";
inline constexpr const char* kTimerUnit = "qor-management-runner.timer";
// The container's application user owns the queue directory.
inline constexpr int kQueueUID = 1000;
inline constexpr int kQueueGID = 1000;

// Where the pieces go; the defaults are the host's fixed layout.
struct Locations {
  std::string QueueDir = base::HostPaths{}.QueueDir();
  std::string ScriptDir = base::HostPaths{}.ScriptDir();
  std::string UnitDir = base::HostPaths{}.SystemdUnits;
  std::string ScriptPath() const;

  // The places of `paths`.
  static Locations Of(const base::HostPaths& paths);
};

// The values given to the unit templates.
struct UnitData {
  std::string ScriptPath;
  std::string QueueDir;
  std::string ComposeDir;
};

// Queue directory, script, both units, daemon-reload and `enable --now` of
// the timer, in that order; the first failure is returned.
Status Install(base::ProcessRunner& runner, log::Logger& logger, const std::string& composeDir,
               const Locations& where = {});

// The runner script carried in the program.
Result<std::string_view> Script();
// The text of `unit` (kServiceUnit or kTimerUnit) for `data`.
Result<std::string> RenderUnit(const std::string& unit, const UnitData& data);

}  // namespace qor::runner
