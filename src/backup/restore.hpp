#pragma once
// The restorer: puts a backup archive back onto the host.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "setup/directories.hpp"

namespace qor::backup {

class Restorer {
 public:
  // `dirs` are the per-service directory rows; `runner` null means the
  // process-wide runner at the time of each call.
  Restorer(const config::Config& cfg, config::Paths paths, std::vector<setup::ServiceDir> dirs,
           base::ProcessRunner* runner = nullptr);

  // Unpacks the whole archive, then restores the selected parts in the order
  // configuration, databases, object storage; the first failure ends the run.
  Status Run(const std::string& archive, bool withConfig, bool withDB, bool withS3);

 private:
  Status restoreConfig(const std::string& top);
  Status restoreDB(const std::string& top);
  Status restoreS3(const std::string& top);
  Status pgRestore(const std::string& container, const std::string& dumpFile, const config::InfraServiceConfig& db);
  Status restoreS3Local(const std::string& s3Dir);
  Status restoreS3External(const std::string& s3Dir);
  base::ProcessRunner& runner() const;

  const config::Config& cfg_;
  config::Paths paths_;
  std::vector<setup::ServiceDir> dirs_;
  base::ProcessRunner* runner_;
};

// A restorer on the default layout, /etc/zolt and the process-wide runner.
Restorer NewRestorer(const config::Config& cfg);

}  // namespace qor::backup
