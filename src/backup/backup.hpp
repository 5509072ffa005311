#pragma once
// The backup runner: one archive holding the central configuration, the
// per-service directories, SQL dumps of the local databases and the objects
// of the platform's bucket.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "setup/directories.hpp"

namespace qor::backup {

// True when a part for `stack` applies: no stacks selected, or `stack` among them.
bool shouldBackupStack(const std::vector<std::string>& stacks, std::string_view stack);

// "qor-backup" + ("_" + stack when exactly one is selected) + "-" + stamp.
std::string backupBaseName(const std::vector<std::string>& stacks, const std::string& stamp);

class Runner {
 public:
  // `dirs` are the per-service directory rows; `runner` null means the
  // process-wide runner at the time of each call.
  Runner(const config::Config& cfg, config::Paths paths, std::vector<setup::ServiceDir> dirs,
         base::ProcessRunner* runner = nullptr);

  // Writes the archive of the selected parts into `outputDir` (Paths.Backup
  // when empty) and gives its path.
  Result<std::string> Run(bool withConfig, bool withDB, bool withS3, const std::string& outputDir,
                          const std::vector<std::string>& stacks);

 private:
  Status backupConfig(const std::string& workDir, const std::vector<std::string>& stacks);
  Status backupDB(const std::string& workDir, const std::vector<std::string>& stacks);
  Status backupS3(const std::string& workDir, const std::vector<std::string>& stacks);
  Status pgDump(const std::string& container, const std::string& outFile, const config::InfraServiceConfig& db);
  Status backupS3Local(const std::string& s3Dir);
  Status backupS3External(const std::string& s3Dir);
  base::ProcessRunner& runner() const;

  const config::Config& cfg_;
  config::Paths paths_;
  std::vector<setup::ServiceDir> dirs_;
  base::ProcessRunner* runner_;
};

// A runner on the default layout, /etc/zolt and the process-wide runner.
Runner NewRunner(const config::Config& cfg);

}  // namespace qor::backup
