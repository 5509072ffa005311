#pragma once
// The first pages of the support bundle: what support staff read before the
// rest. Versions, the containers in trouble, restart counts, disk and memory
// headroom, the checks that did not pass and the last error lines of each
// service's log, as plain text and as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/check.hpp"

namespace qor::support {

// One container of the platform as docker inspect describes it.
struct ContainerFacts {
  std::string name;
  std::string state;   // running, exited, restarting...
  std::string health;  // healthy, unhealthy, starting; empty without a health check
  int64_t restarts = 0;
  bool operator==(const ContainerFacts&) const = default;
};

// Not running, or running with a health check that does not say healthy.
bool InTrouble(const ContainerFacts& c);

// Free and total bytes of the file system holding `path`.
struct SpaceFacts {
  std::string path;
  uint64_t free = 0;
  uint64_t total = 0;
  bool operator==(const SpaceFacts&) const = default;
};

struct MemoryFacts {
  uint64_t available = 0;
  uint64_t total = 0;
  bool operator==(const MemoryFacts&) const = default;
};

// The last error lines of one container's log.
struct LogErrors {
  std::string container;
  std::vector<std::string> lines;
};

struct Analysis {
  std::string generated_at;  // local time, as the bundle's name has it
  std::string qorctl_version;
  // Empty when the host did not say (no Docker, daemon down...).
  std::string docker_version;
  std::string compose_version;
  std::string image_tag;
  std::vector<ContainerFacts> containers;  // sorted by name
  std::vector<SpaceFacts> space;
  std::optional<MemoryFacts> memory;
  platform::CheckResults checks;  // every check run; only those not ok are shown
  std::vector<LogErrors> log_errors;
  // What could not be found out, and why.
  std::vector<std::string> gaps;
  // Why the Docker daemon did not answer; empty when it did.
  std::string engine_error;
  // Every call to the engine that failed: "docker ps: <why>".
  std::vector<std::string> failed_calls;
};

// The lines of `log` that mention error, fatal, panic or exception (in any
// case), the last `keep` of them, without trailing blanks; each cut to
// kMaxErrorLine bytes.
std::vector<std::string> ErrorLines(std::string_view log, size_t keep);
inline constexpr size_t kErrorLinesPerContainer = 10;
inline constexpr size_t kMaxErrorLine = 400;

// Parsers of the commands the collector runs.
// `docker inspect --format` with kInspectFormat, one container per line.
std::vector<ContainerFacts> ParseInspect(std::string_view out);
inline constexpr const char* kInspectFormat =
    "{{.Name}}\t{{.State.Status}}\t{{if .State.Health}}{{.State.Health.Status}}{{end}}\t{{.RestartCount}}";
// `df -P -B1 PATH...`: one entry per path, in the order given; a line that
// cannot be read leaves its path out.
std::vector<SpaceFacts> ParseDf(std::string_view out, const std::vector<std::string>& paths);
// `free -b`: the "Mem:" line's total and available columns.
std::optional<MemoryFacts> ParseFree(std::string_view out);

// Under these the headroom is called short in the analysis.
inline constexpr uint64_t kLowDiskBytes = 5ull << 30;
inline constexpr double kLowFraction = 0.10;

std::string AnalysisText(const Analysis& a);
std::string AnalysisJSON(const Analysis& a);

// The analysis files, named so that they come first in the archive, the
// plain text before the JSON.
inline constexpr const char* kAnalysisText = "00-analise.txt";
inline constexpr const char* kAnalysisJSON = "01-analise.json";

}  // namespace qor::support
