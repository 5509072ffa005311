#pragma once
// What each command does once the command tree has parsed its line. The tree
// (root.cpp) owns names, help, options and argument rules; each action lives
// in its own file.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qor::cmd {

using Args = std::vector<std::string>;

using base::Context;

// The prerequisite gate run by the pre-run step, given the executed command's
// own name (the last word typed for nested commands: "show", "set") and
// whether --skip-prereqs was given.
Status prerequisiteGate(Context& ctx, const std::string& command_name, bool skip_prereqs);

Status runConfigShow(Context& ctx, const Args& args);
Status runConfigSet(Context& ctx, const Args& args);
Status runGenerate(Context& ctx, const Args& args, const std::string& stack);
struct InstallFlags {
  bool yes = false;          // no questions: the configuration file says it all
  std::string env;           // with --yes: keep (default), overwrite or backup
  bool skip_checks = false;  // go on when a host check fails
};
Status runInstall(Context& ctx, const Args& args, const InstallFlags& flags);
// check [componente]: the host checks; --json prints one JSON document.
Status runCheck(Context& ctx, const Args& args, bool json);
Status runUpgrade(Context& ctx, const Args& args, const std::string& version);
Status runStart(Context& ctx, const Args& args);
Status runStop(Context& ctx, const Args& args);
Status runRestart(Context& ctx, const Args& args);
// Exit status 3 (a quiet error) when a stack shown is not up.
Status runStatus(Context& ctx, const Args& args, bool json);
// Renders the files of the installed stacks from the configuration, shows the
// changes with secrets masked and, unless `dry_run`, writes them and brings
// up again the stacks whose files changed.
Status runApply(Context& ctx, const Args& args, bool dry_run);
// logs: --follow, --tail N|all, --since DURATION|RFC3339.
struct LogsFlags {
  bool follow = false;
  std::string tail = "100";
  std::string since;  // empty: not given
};
Status runLogs(Context& ctx, const Args& args, const LogsFlags& flags);

struct BackupFlags {
  bool all = false;
  bool config = false;
  bool db = false;
  bool s3 = false;
  std::string output;
  std::string keep;  // --keep N: archives of the same kind kept after success
};
Status runBackup(Context& ctx, const Args& args, const BackupFlags& flags);

struct RestoreFlags {
  bool all = false;
  bool config = false;
  bool db = false;
  bool s3 = false;
  bool verify = false;          // check the archive only
  bool yes = false;             // answer yes to every question
  bool no_safety_copy = false;  // no backup of the replaced state
};
Status runRestore(Context& ctx, const Args& args, const RestoreFlags& flags);
// This machine's name, as backup manifests record it.
std::string hostName();

Status runSupport(Context& ctx, const Args& args);
// images save <arquivo> [--stack S] / images load <arquivo>.
Status runImagesSave(Context& ctx, const Args& args, const std::string& stack);
Status runImagesLoad(Context& ctx, const Args& args);
Status runUpdate(Context& ctx, const Args& args, bool check_only);

}  // namespace qor::cmd
