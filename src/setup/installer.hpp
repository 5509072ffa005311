#pragma once
// The install flow: from a bare host to a running component, or to the whole
// platform. The command only parses its line and hands the word over.
//
// A run has three phases, each usable on its own:
//   Plan      which services to set up (menu or word), their directories and
//             what to do with existing .env files;
//   Configure the wizard's questions, into the configuration record;
//   Deploy    everything that follows from the record: the saved
//             configuration, .env and Compose files, units, the management
//             runner, images, start-up and the tenant.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "platform/check.hpp"
#include "service/manager.hpp"
#include "setup/apply.hpp"
#include "setup/directories.hpp"
#include "setup/install_steps.hpp"
#include "wizard/wizard.hpp"

namespace qor::setup {

// How the chosen services are configured and brought up. Both bring their
// stacks up in waves (setup/waves.hpp); the whole platform has the tenant
// provisioned before the worker registers.
enum class InstallMode { Full, PerStack };

struct InstallPlan {
  InstallMode Mode = InstallMode::PerStack;
  std::string Component;             // the word chosen: "full", "manager", ...
  std::vector<ServiceDir> Services;  // rows to configure, in start order

  std::vector<std::string> Stacks() const;
};

// The install without questions (install --yes).
struct UnattendedOptions {
  EnvPolicy env = EnvPolicy::Keep;  // existing .env files
  bool skip_checks = false;         // go on when a host check fails
  // Show the plan (files, images, containers) and change nothing: no
  // directory, no file, no backup of an .env, no host check.
  bool dry_run = false;
};

// Exit status of install --dry-run when something would change.
inline constexpr int kInstallDrift = 2;

// The host checks run before anything changes: the configuration and the
// component word in, one line per check out (platform::RunChecks).
// The address a browser opens the tenant's console at: the tenant's name on
// the host's HTTPS port (not manager.balancer_url, which containers use).
std::string BrowserAddress(const config::Config& cfg);

using ChecksFn = std::function<platform::CheckResults(const config::Config&, const std::string& component)>;

class Installer {
 public:
  explicit Installer(base::Context& ctx);

  // The interactive install; `component` names it, or a menu asks. The host
  // checks for the chosen component run before the first question of the
  // wizard (and again after it when the answers changed the ports or the
  // external servers). Once the wizard has been answered the answers are
  // kept as a draft (DraftPath) until the install ends well; the next run
  // offers to start from it.
  Status Run(const std::optional<std::string>& component, bool skip_checks = false);

  // Where the answers of an install that stopped after the wizard are kept
  // (<config dir>/qor.yml.draft, 0600).
  std::string DraftPath() const;

  // The same install with no question: the configuration comes from
  // ctx.config_path (the defaults when there is none), what the wizard would
  // generate is generated, and every missing or invalid value is listed
  // before anything on the host changes; then the host checks, then the
  // same plan and deployment as Run. With options.dry_run, the same
  // configuration goes as far as the deployment plan, which is shown
  // against the host instead (ShowPlan).
  Status RunUnattended(const std::string& component, const UnattendedOptions& options);

  // The services to set up, with their directories created and the existing
  // .env files dealt with (asked, or as `env` says). An empty plan means
  // there is nothing left to do.
  Result<InstallPlan> Plan(const std::optional<std::string>& component, EnvPolicy env = EnvPolicy::Ask);

  // Replaces the host checks (tests).
  void SetChecks(ChecksFn checks) { checks_ = std::move(checks); }

  // The configuration to start from: the saved one (even when it fails
  // validation, with a warning), or the defaults when there is none (or when
  // the file is empty: nothing in it to lose). A file that cannot be read at
  // all is an error: starting over would replace the secrets the installed
  // data depends on.
  Result<config::Config> StartingConfig();

  // The wizard's questions for the plan's services, answered into `cfg`.
  Status Configure(config::Config& cfg, const InstallPlan& plan);

  // What installing `stacks` from `cfg` would change, changing nothing: the
  // configuration file and every file of the deployment plan (new, changed
  // or unchanged; the changes of files already there as masked diffs), the
  // images that would be pulled, the containers that would be created or
  // recreated. Fails quietly with kInstallDrift when anything would change.
  Status ShowPlan(const config::Config& cfg, const std::vector<std::string>& stacks);

  // Saves `cfg` and sets up and starts the plan's services from it. `cfg`
  // may change on the way (the manager's server UUID) and is saved again.
  Status Deploy(config::Config& cfg, const InstallPlan& plan);

 private:
  Result<std::vector<ServiceDir>> chooseRows(const std::optional<std::string>& component, bool& full);
  Result<InstallPlan> prepare(const std::vector<ServiceDir>& rows, bool full, EnvPolicy env);
  Status runChecks(const config::Config& cfg, const std::string& component);
  // The draft: offered back (yes: its configuration and the secrets it says
  // were generated), written, removed.
  Result<std::optional<config::Config>> offerDraft(std::set<std::string>& generated);
  Status saveDraft(const config::Config& cfg, const std::set<std::string>& generated);
  void removeDraft();
  Result<config::Config> preparedConfig();
  Status configureWith(wizard::Wizard& wiz, const InstallPlan& plan);
  // The health wait of one started stack, `limit` at most.
  Status waitStarted(service::Manager& mgr, const base::StackEntry& e, std::chrono::seconds limit);
  Status startInWaves(service::Manager& mgr, const service::BuiltSet& built, config::Config& cfg,
                      const std::vector<const base::StackEntry*>& defs, bool full);
  // A stack that runs on the Swarm: its stack file deployed, then every
  // task waited for as waitStarted waits for containers.
  Status deploySwarm(const base::StackEntry& e);
  Status afterTenantHostUp(config::Config& cfg, const std::vector<std::string>& stacks);
  // Writes what changed of the deployment plan of `stacks`; returns the
  // plan's files as they were compared with the disk.
  Result<std::vector<PlannedFile>> writePlan(const config::Config& cfg, const std::vector<std::string>& stacks,
                                             EnableUnits units);
  void printBanner();
  void printSummary(const config::Config& cfg, const InstallPlan& plan);
  // The console's address, the administrator and the password (shown when
  // generated in this install, otherwise where to read it).
  void printAccess(const config::Config& cfg);

  base::Context& ctx_;
  ChecksFn checks_;
  std::string chosen_word_;  // the component word of the last plan
  // Secrets the wizard generated in this install: the closing summary shows
  // the administrator's password once and names the others.
  std::set<std::string> generated_;
};

}  // namespace qor::setup
