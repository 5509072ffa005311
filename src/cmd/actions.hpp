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

// What the pre-run step tells the prerequisite gate about the command line.
struct GateRequest {
  // The executed command's own name (the last word typed for nested
  // commands: "show", "set").
  std::string command;
  bool skip_prereqs = false;  // --skip-prereqs
  // The command was told --yes: the gate asks nothing (a missing Docker is installed).
  bool assume_yes = false;
  // The command needs the container engine. Those that only read files or
  // archives, and the support bundle, run with Docker missing or stopped.
  bool engine = true;
};
Status prerequisiteGate(Context& ctx, const GateRequest& request);

// config show [--json]: the whole record, secrets masked.
Status runConfigShow(Context& ctx, const Args& args, bool json);
// config get KEY: one value alone on its line; a secret masked unless `show_secret`.
Status runConfigGet(Context& ctx, const Args& args, bool show_secret);
struct ConfigSetFlags {
  bool force = false;  // also a value the installed stacks' stored data depend on
};
// config init [COMPONENT]: a new configuration file from the defaults, every
// secret the install of COMPONENT (default full) needs generated; refused
// when the file exists.
Status runConfigInit(Context& ctx, const Args& args);
// config set KEY VALUE: the file it replaces is kept as qor.yml.prev.
Status runConfigSet(Context& ctx, const Args& args, const ConfigSetFlags& flags = {});
Status runGenerate(Context& ctx, const Args& args, const std::string& stack);
struct InstallFlags {
  bool yes = false;          // no questions: the configuration file says it all
  std::string env;           // with --yes: keep (default), overwrite or backup
  bool skip_checks = false;  // go on when a host check fails
  bool dry_run = false;      // show the plan from the configuration file and change nothing
};
Status runInstall(Context& ctx, const Args& args, const InstallFlags& flags);
// check [componente]: the host checks; --json prints one JSON document.
Status runCheck(Context& ctx, const Args& args, bool json);
struct UpgradeFlags {
  std::string version;     // the new image tag; empty: pull the same tag again
  bool dry_run = false;    // show what would change and change nothing
  bool no_backup = false;  // no automatic backup before the change
};
Status runUpgrade(Context& ctx, const Args& args, const UpgradeFlags& flags);
Status runStart(Context& ctx, const Args& args);
Status runStop(Context& ctx, const Args& args);
Status runRestart(Context& ctx, const Args& args);
// Exit status 3 (a quiet error) when a stack shown is not up.
Status runStatus(Context& ctx, const Args& args, bool json);
// scale STACK N: worker.replicas set to N, the Swarm stack deployed with
// it and every task waited for (platform.orchestrator swarm only).
Status runScale(Context& ctx, const Args& args);
// Renders the files of the installed stacks from the configuration, shows the
// changes with secrets masked and, unless `dry_run`, writes them and brings
// up again the stacks whose files changed. A dry run that finds changes
// exits 2 (a quiet error). A change that would leave stored data unreadable
// (a local MinIO's credentials, crypt.key) is refused unless `force`.
struct ApplyFlags {
  bool dry_run = false;
  bool force = false;
};
Status runApply(Context& ctx, const Args& args, const ApplyFlags& flags);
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
  std::string keep;      // --keep N: retention by content after success
  bool dry_run = false;  // with --keep: what the clean-up would remove, no backup
  bool json = false;     // one JSON document on standard output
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
  bool dry_run = false;         // what would be restored, changing nothing
  bool json = false;            // with --verify: one JSON document on standard output
};
Status runRestore(Context& ctx, const Args& args, const RestoreFlags& flags);
// This machine's name, as backup manifests record it.
std::string hostName();

Status runSupport(Context& ctx, const Args& args);
struct UpdateFlags {
  bool check = false;            // report only
  bool allow_downgrade = false;  // install an older published version too
};
// images save <arquivo> [--stack S] / images load <arquivo>.
Status runImagesSave(Context& ctx, const Args& args, const std::string& stack);
Status runImagesLoad(Context& ctx, const Args& args);
Status runUpdate(Context& ctx, const Args& args, const UpdateFlags& flags);
// nodes [--json]: the Swarm's nodes (name, ID, role, state, availability,
// labels); only a Swarm manager can list them.
Status runNodes(Context& ctx, const Args& args, bool json);
// nodes label NODE worker [--remove]: puts the worker label on the node (a
// name or an ID) or takes it off.
Status runNodesLabel(Context& ctx, const Args& args, bool remove);

}  // namespace qor::cmd
