#pragma once
// The support bundle: an analysis to read first, host facts, Docker state,
// recent container logs, the configuration with its secrets blanked out and
// the stack units' status, in one archive for technical support.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"
#include "platform/check.hpp"
#include "support/analysis.hpp"

namespace qor::support {

// The configuration text with every sensitive line's value replaced by
// config::kMaskedSecret in double quotes: a line is sensitive when
// config::IsSecretName finds a secret named anywhere in it, key or value.
// The lines below a sensitive key that are indented deeper (the rest of a
// value written over several lines) are replaced too. Line count and final
// newline are kept.
std::string sanitizeConfig(std::string_view text);

// Every secret value of the record (config::Secrets: crypt key, passwords,
// secret keys and the credentials inside its texts) in each form it can take
// in a file: as it is, percent-decoded, line by line when it spans lines, as
// the YAML writer escapes it and as a JSON string holds it. Longest first; no
// empty entry.
std::vector<std::string> SecretTexts(const config::Config& cfg);

// `text` with every occurrence of each of `secrets` replaced by
// config::kMaskedSecret, and the credentials of every URL masked.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// What the bundle's analysis tells that the host cannot: the program's own
// version and the outcome of the installation checks.
struct BundleFacts {
  std::string qorctl_version;
  platform::CheckResults checks;
  // What the command itself could not find out (a configuration that does
  // not load), listed with the collector's own gaps.
  std::vector<std::string> gaps;
};

class Collector {
 public:
  Collector(const config::Config& cfg, config::Paths paths, base::ProcessRunner& runner, base::Clock& clock,
            log::Logger& logger, BundleFacts facts = {});

  // Writes the bundle into Paths.Tmp and gives its path.
  Result<std::string> Collect();

 private:
  void collectSystemInfo(const std::string& workDir);
  void collectDockerInfo(const std::string& workDir);
  void collectContainerLogs(const std::string& workDir);
  void collectConfig(const std::string& workDir);
  // The analysis from the host and from the logs already collected; every
  // text taken from them goes through Redact.
  void writeAnalysis(const std::string& workDir, const std::vector<std::string>& secrets);
  Analysis analyse(const std::string& workDir, const std::vector<std::string>& secrets);
  // The secrets of the record in memory and of the file on disk.
  std::vector<std::string> secrets() const;
  // Rewrites every file below workDir without the secrets.
  void redactAll(const std::string& workDir, const std::vector<std::string>& secretList);
  Status createSupportArchive(const std::string& archivePath, const std::string& workDir, const std::string& baseName);
  // Writes one file of the bundle; a failure is logged and reported.
  bool writeQuietly(const std::string& path, std::string_view content);

  // Asks the daemon where its data live: whether it answers decides what
  // else is asked of it.
  void probeEngine();
  // Runs one call to the engine (with its time limit); a failure is kept
  // for the analysis.
  base::ProcessOutput engineCall(base::Command command);

  const config::Config& cfg;
  config::Paths paths;
  base::ProcessRunner& runner_;
  base::Clock& clock_;
  log::Logger& logger_;
  BundleFacts facts_;
  std::string engine_error_;               // why the daemon did not answer; empty when it did
  std::string docker_root_;                // its data directory, as it said
  std::vector<std::string> failed_calls_;  // "docker ps: <why>", not yet redacted
};

}  // namespace qor::support
