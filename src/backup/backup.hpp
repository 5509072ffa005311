#pragma once
// The backup runner: one archive holding the central configuration, the
// per-service directories, SQL dumps of the databases this host runs and the
// objects of its buckets, with a manifest as its last entry.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.hpp"
#include "backup/copy.hpp"
#include "backup/job.hpp"
#include "backup/retention.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "setup/directories.hpp"

namespace qor::backup {

// True when a part for `stack` applies: no stacks selected, or `stack` among them.
bool shouldBackupStack(const std::vector<std::string>& stacks, std::string_view stack);

// "qor-backup" + ("_" + stack when exactly one is selected) + "-" + stamp.
std::string backupBaseName(const std::vector<std::string>& stacks, const std::string& stamp);

// Whether a part is taken: not at all, when there is something to take
// (--all), or always (the operator asked for it: nothing to take is an error).
enum class Want { No, IfAny, Yes };

struct BackupRequest {
  Want config = Want::No;
  Want db = Want::No;
  Want s3 = Want::No;
  std::string output_dir;           // Paths.Backup when empty
  std::vector<std::string> stacks;  // empty: every stack of the host
  int keep = 0;                     // > 0: retention by content after success (retention.hpp)
  std::string base_name;            // instead of the one backupBaseName gives
  bool allow_empty = false;         // nothing to take gives no archive instead of an error
};

struct BackupResult {
  std::string archive;
  std::vector<std::string> parts;      // the parts the archive holds
  std::vector<std::string> databases;  // containers dumped
  std::vector<std::string> buckets;    // object stores copied
  std::vector<SkippedEntry> skipped;   // entries that are not in the archive
  std::vector<std::string> removed;    // older archives removed by retention
  // Archives retention left alone for a reason the operator should see.
  std::vector<RetentionEntry> left_alone;
  ArchiveSum sum;  // of the archive file
};

// A database the host runs: its stack, container, dump file name and settings.
struct DatabaseSource {
  std::string stack;
  std::string container;
  std::string file;  // under db/
  const config::InfraServiceConfig* settings;
};
// An object store the host runs, and the directory of the archive that holds it.
struct BucketSource {
  std::string stack;
  std::string dir;        // s3 or s3-stack
  std::string container;  // empty: an external server reached by a client container
};

// The stacks installed on a host: those with a Compose file in `configDir`.
std::vector<std::string> InstalledStacks(const std::string& configDir);
// The sources of the databases and buckets of a host.
std::vector<DatabaseSource> DatabaseSources(const config::Config& cfg, const std::vector<std::string>& installed);
std::vector<BucketSource> BucketSources(const config::Config& cfg, const std::vector<std::string>& installed);
// The directories an archive keeps object stores under, one per MinIO of
// the catalogue that is backed up (s3, s3-stack), in catalogue order.
std::vector<std::string> BucketDirs();

// The backup job (job.hpp: the configuration, paths, seams and listeners it
// shares with the restorer); progress counts the bytes archived.
class Runner : public Job {
 public:
  using Job::Job;

  // Writes the archive of the selected parts and gives what it holds. Never
  // replaces an existing archive: a name already taken gets a suffix.
  Result<BackupResult> Run(const BackupRequest& req);

 private:
  Status backupConfig(const std::string& workDir, const BackupRequest& req, BackupResult& res);
  Status backupDB(const std::string& workDir, const BackupRequest& req, BackupResult& res);
  Status backupS3(const std::string& workDir, const BackupRequest& req, BackupResult& res);
  Status pgDump(const DatabaseSource& src, const std::string& outFile);
  Status backupS3Local(const std::string& container, const std::string& s3Dir);
  Status backupS3External(const std::string& s3Dir);
};

// "<kind>-YYYYMMDD-HHMMSS[-N].tar.gz": the kind ("qor-backup",
// "qor-backup_worker") of an archive name of this tool, or empty.
std::string ArchiveKind(const std::string& fileName);

}  // namespace qor::backup
