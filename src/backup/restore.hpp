#pragma once
// The restorer: checks a backup archive and puts it back onto the host.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "backup/job.hpp"
#include "backup/manifest.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "setup/directories.hpp"

namespace qor::backup {

// What a full read of an archive found: its manifest (none in archives made
// before manifests existed) and the digest of every file.
struct VerifyReport {
  std::optional<Manifest> manifest;
  ArchiveScan scan;
  std::optional<Error> manifest_error;  // a manifest that is there but does not read
  std::vector<std::string> problems;    // files that do not match the manifest
};

// Reads the whole archive and compares it with its manifest; changes
// nothing. Fails only when the archive itself cannot be read whole (gzip,
// tar, names, a sparse member); what the comparison found is in the report.
Result<VerifyReport> InspectArchive(const ArchiveFile& archive, const Progress& progress = {});

// InspectArchive that also fails for a broken manifest or files that do not
// match it. An archive without a manifest passes: only its structure could
// be checked, which the caller says.
Result<VerifyReport> VerifyArchive(const ArchiveFile& archive, const Progress& progress = {});

// The parts an archive holds: from its manifest, or from its directories
// for an archive without one.
std::vector<std::string> ArchiveParts(const VerifyReport& r);

struct RestoreRequest {
  bool config = false;
  bool db = false;
  bool s3 = false;
  // Back up what is about to be replaced first, into Paths.Backup.
  bool safety_copy = true;
};

struct RestoreResult {
  std::string safety_copy;  // the archive of the replaced state, when one was made
  std::vector<std::string> restored;
};

// The restore job (job.hpp: the configuration, paths, seams and listeners it
// shares with the backup runner); progress counts the bytes extracted.
class Restorer : public Job {
 public:
  using Job::Job;

  // Called with the safety copy's path as soon as it exists.
  void OnSafetyCopy(std::function<void(const std::string&)> f) { onSafetyCopy_ = std::move(f); }

  // Unpacks the archive checked by VerifyArchive, through the same open file
  // and into a private work directory (after making sure the disk holds it),
  // refusing it when anything differs from what was verified; checks that an
  // archived qor.yml loads, makes the safety copy, then restores the
  // selected parts in the order configuration, databases, object storage. A
  // failure after some parts were restored names the parts restored and
  // those not.
  Result<RestoreResult> Run(const ArchiveFile& archive, const VerifyReport& verified, const RestoreRequest& req);

 private:
  Status restoreConfig(const std::string& top);
  Status restoreDB(const std::string& top);
  Status restoreS3(const std::string& top);
  Status pgRestore(const std::string& container, const std::string& dumpFile, const config::InfraServiceConfig& db);
  Status restoreS3Local(const std::string& container, const std::string& s3Dir);
  Status restoreS3External(const std::string& s3Dir);
  Status restoreTree(const std::string& src, const std::string& dst);

  std::function<void(const std::string&)> onSafetyCopy_;
};

// The SQL run in the same transaction before a dump is replayed: every
// schema of the database except the system ones is dropped with what it
// holds and public is made again, so the replay starts from an empty
// database and leaves exactly the archived data.
extern const char* const kCleanDatabaseSQL;

}  // namespace qor::backup
