#pragma once
// Retention by content: which archives `backup --keep N` removes. Each
// archive's manifest says what it holds (parts of stacks), for which host and
// when it was made; for every part of every stack this host backs up, the N
// newest archives that hold it stay. An archive goes only when everything it
// holds is in N newer archives of this host. Files whose name is not one of
// this tool's archive names, safety copies, archives of other hosts and
// archives whose manifest cannot be read are never touched.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.hpp"
#include "base/error.hpp"

namespace qor::backup {

struct RetentionEntry {
  std::string path;
  std::string created;              // the manifest's time (UTC); empty when unread
  std::vector<std::string> parts;   // from the manifest
  std::vector<std::string> stacks;  // from the manifest
  std::string reason;               // why it goes, stays or is left alone
  // The file as it was read, so that a file replaced since is not removed.
  dev_t dev = 0;
  ino_t ino = 0;
  std::time_t when = 0;
};

struct RetentionPlan {
  std::vector<RetentionEntry> remove;   // oldest first
  std::vector<RetentionEntry> keep;     // newest first
  std::vector<RetentionEntry> ignored;  // named like an archive of this tool, left alone
};

// A manifest already in hand (the archive just written), by path.
struct KnownManifest {
  std::string path;
  Manifest manifest;
};

// Reads the manifest of every file in `dir` named like an archive of this
// tool and plans what `--keep keep` removes for `host`. Changes nothing.
Result<RetentionPlan> PlanRetention(const std::string& dir, const std::string& host, int keep,
                                    const std::vector<KnownManifest>& known = {});

// Removes the plan's `remove` entries that are still the files that were
// read; gives the paths removed. The first failure ends it.
Result<std::vector<std::string>> ApplyRetention(const RetentionPlan& plan);

// "2026-02-17T12:00:00Z" as seconds since the epoch; nullopt when malformed.
std::optional<std::time_t> ParseManifestTime(const std::string& text);

}  // namespace qor::backup
