#pragma once
// Bringing the installed stacks in line with the configuration: the
// deployment plan (deploy_plan.hpp) is compared with the disk, shown with its
// secrets masked, written where it differs, and the stacks whose files
// changed are brought up again through Compose. Install and upgrade write
// the plan's files through the same writer.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/terminal.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"
#include "setup/deploy_plan.hpp"

namespace qor::setup {

// One file of the plan with what is on disk at its name.
struct PlannedFile : StackFile {
  bool exists = false;
  std::string current;  // empty when missing
  bool Changed() const { return !exists || current != text; }
};

// The plan's files with what is on disk at each name: anything but a
// regular file there (nothing, or the directory Docker leaves where a
// bind-mounted file was missing) is missing.
Result<std::vector<PlannedFile>> CompareWithDisk(std::vector<StackFile> files);

// A change of a local service's credentials, or of the encryption key,
// that recreating the containers alone would not carry into the data they
// keep: a local PostgreSQL keeps the password its data directory was made
// with, a local MinIO and the encrypted data keep theirs.
struct SecretChange {
  enum class Kind {
    PostgresPassword,  // carried into the running database before the recreate
    Refused,           // would break stored data: apply stops unless forced
  };
  Kind kind = Kind::Refused;
  std::string stack;
  std::string container;
  // PostgresPassword: the role whose password changes, the database to
  // connect to and the new password.
  std::string user;
  std::string database;
  std::string password;
  std::string old_password;  // to put back when a later step of the same apply fails
  std::string key;           // the configuration section behind it ("services.manager_db")
  // Refused: what would break, for the operator.
  std::string reason;
};

struct ApplyPlan {
  std::vector<std::string> stacks;    // the installed stacks looked at, catalogue order
  std::vector<PlannedFile> files;     // every file of those stacks, changed or not
  std::vector<SecretChange> secrets;  // found by comparing each Compose file on disk with the new one

  bool Changed() const;
  // The stacks whose .env, Compose or balancer files change, catalogue order.
  // A unit alone changes nothing that runs: systemd is reloaded instead.
  std::vector<std::string> StacksToRecreate() const;
  // True when the balancer's static file changes: the balancer reads it only
  // when it starts (its dynamic files it watches).
  bool BalancerRestart() const;
  std::vector<SecretChange> Refused() const;
  std::vector<SecretChange> PasswordChanges() const;
};

// Where apply reads and writes, and what it runs systemctl with.
struct ApplyOptions {
  base::ProcessRunner& runner;
  log::Logger& logger;
  base::HostPaths paths;
};

// The plan of `stacks` (installed ones, by stack name) from `cfg`, compared
// with the disk.
Result<ApplyPlan> PlanApply(const config::Config& cfg, const std::vector<std::string>& stacks,
                            const ApplyOptions& opts);

// The changed files of the plan, one block each: a per-key listing for .env
// files, a unified diff for the others; every secret of `cfg` and of the
// files on disk masked. Empty when nothing changes.
std::string DescribeChanges(const config::Config& cfg, const ApplyPlan& plan);

// Fills plan.secrets by comparing the environment of the guarded services in
// each changed Compose file on disk with the new one (PlanApply calls it).
void FindSecretChanges(ApplyPlan& plan);

// What apply does about the plan's secret changes, one line each ("" when
// there are none).
std::string DescribeSecretChanges(const ApplyPlan& plan);

// Sets the new password of a local PostgreSQL's role inside its running
// container (ALTER ROLE through psql). The password travels in the
// environment of docker exec and into a psql variable, never on an argument
// list; the role is quoted by psql as an identifier, the password as a literal.
Status ChangePostgresPassword(base::ProcessRunner& runner, const SecretChange& change);

// Which units WriteChanges enables: those it wrote (apply), or every unit
// of the plan (install, which enables a unit already in place too).
enum class EnableUnits { Written, All };

// Writes the changed files: a new file gets the plan's mode, its missing
// directories the plan's directory mode, an existing file keeps its mode and
// owner; a link at a name is replaced, never written through. Units are
// installed as `units` says (systemd reloaded once, each enabled).
// Every file is written under its temporary name before any takes its place;
// when one cannot take its place, those already in place get their previous
// contents back, and the error says which could not.
Status WriteChanges(const std::vector<PlannedFile>& files, const ApplyOptions& opts,
                    EnableUnits units = EnableUnits::Written);

// What apply changes on the host, in the order that keeps the databases and
// the files agreeing whatever fails: every changed file is written under its
// temporary name (all that can fail before anything changes), then each
// local PostgreSQL takes its new password, then the files take their place.
// When a file cannot take its place, the files already in place get their
// previous contents back and then the databases their previous passwords;
// when that fails too, the error says which password each database has now,
// which files are in place and the command that finishes the change. A
// database keeps its new password while any file is left with the new one.
// Progress is drawn on `term`.
Status ApplyChanges(const ApplyPlan& plan, const ApplyOptions& opts, base::Terminal& term);

}  // namespace qor::setup
