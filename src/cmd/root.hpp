#pragma once
// The command tree: entry, global options, pre-run step and error reporting.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/actions.hpp"
#include "cmd/version.hpp"

namespace qor::cmd {

void SetVersionInfo(std::string version, std::string commit);
const std::string& Version();
const std::string& Commit();

// The functions the tree calls once a command line is parsed. The defaults
// are the real ones from actions.hpp; tests put recorders in their place.
struct Actions {
  std::function<Status(Context&, const GateRequest&)> gate = prerequisiteGate;
  std::function<Status(Context&)> version = runVersion;
  std::function<Status(Context&, const Args&, bool)> config_show = runConfigShow;
  std::function<Status(Context&, const Args&, bool)> config_get = runConfigGet;
  std::function<Status(Context&, const Args&, const ConfigSetFlags&)> config_set = runConfigSet;
  std::function<Status(Context&, const Args&)> config_init = runConfigInit;
  std::function<Status(Context&, const Args&, const std::string&)> generate = runGenerate;
  std::function<Status(Context&, const Args&, const InstallFlags&)> install = runInstall;
  std::function<Status(Context&, const Args&, bool)> check = runCheck;
  std::function<Status(Context&, const Args&, const UpgradeFlags&)> upgrade = runUpgrade;
  std::function<Status(Context&, const Args&)> start = runStart;
  std::function<Status(Context&, const Args&)> stop = runStop;
  std::function<Status(Context&, const Args&)> restart = runRestart;
  std::function<Status(Context&, const Args&, bool)> status = runStatus;
  std::function<Status(Context&, const Args&, const ApplyFlags&)> apply = runApply;
  std::function<Status(Context&, const Args&, const LogsFlags&)> logs = runLogs;
  std::function<Status(Context&, const Args&, const BackupFlags&)> backup = runBackup;
  std::function<Status(Context&, const Args&, const RestoreFlags&)> restore = runRestore;
  std::function<Status(Context&, const Args&)> support = runSupport;
  std::function<Status(Context&, const Args&, const std::string&)> images_save = runImagesSave;
  std::function<Status(Context&, const Args&)> images_load = runImagesLoad;
  std::function<Status(Context&, const Args&, const UpdateFlags&)> update = runUpdate;
  std::function<Status(Context&, const Args&, bool)> nodes = runNodes;
  std::function<Status(Context&, const Args&, bool)> nodes_label = runNodesLabel;
  std::function<Status(Context&, const Args&)> scale = runScale;
};

// Parses and runs one command line (without the program name). On failure
// prints "Erro: ..." once on standard error, followed by the install hint when
// the configuration file is missing, and returns the error. A quiet error
// (Error::Quiet) prints nothing: its exit status says it all.
// `ctx.config_path` takes the --config of the line.
Status Execute(Context& ctx, const std::vector<std::string>& args, const Actions& actions = Actions{});
Status Execute(Context& ctx, int argc, char** argv);

}  // namespace qor::cmd
