#pragma once
// What each command does once the command tree has parsed its line. The tree
// (root.cpp) owns names, help, options and argument rules; each action lives
// in its own file.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace qor::cmd {

using Args = std::vector<std::string>;

// Global options, filled by the parser before any action runs.
struct GlobalOptions {
  std::string config_path;  // --config (default /opt/qor/etc/qor.yml)
  bool verbose = false;     // --verbose / -v
  bool skip_prereqs = false;  // --skip-prereqs
};
GlobalOptions& Globals();

// The prerequisite gate run by the pre-run step, given the executed command's
// own name (the last word typed for nested commands: "show", "set").
Status prerequisiteGate(const std::string& command_name);

Status runConfigShow(const Args& args);
Status runConfigSet(const Args& args);
Status runGenerate(const Args& args, const std::string& stack);
Status runInstall(const Args& args);
Status runUpgrade(const Args& args, const std::string& version);
Status runStart(const Args& args);
Status runStop(const Args& args);
Status runRestart(const Args& args);
Status runStatus(const Args& args);
Status runLogs(const Args& args, bool follow, const std::string& tail);

struct BackupFlags {
  bool all = false;
  bool config = false;
  bool db = false;
  bool s3 = false;
  std::string output;
};
Status runBackup(const Args& args, const BackupFlags& flags);

struct RestoreFlags {
  bool all = false;
  bool config = false;
  bool db = false;
  bool s3 = false;
};
Status runRestore(const Args& args, const RestoreFlags& flags);

Status runSupport(const Args& args);
Status runUpdate(const Args& args, bool check_only);

}  // namespace qor::cmd
