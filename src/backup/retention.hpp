#pragma once
// Retention by content: which archives `backup --keep N` removes. For every
// part of every stack this host backs up, the N newest archives that hold it
// stay; an archive goes only when everything it holds is in N newer archives
// of this host.
//
// Nothing an archive says is taken on its word. Each archive is read whole,
// once, through one open file: its manifest must name this host and match
// every file in it (size and digest), and it counts as holding a part of a
// stack only when that part's files are in it (config/qor.yml for the
// configuration, the stack's dump for a database, the stack's bucket
// directory for object storage). An archive that claims a part it does not
// hold, whose name and manifest disagree (the top directory, or the time in
// the name and in the manifest), or that is dated later than now (beyond a
// small clock skew) is never counted as newer than another and never
// removed: it is left alone and named. Files whose name is not one of this
// tool's archive names, safety copies, archives of other hosts and archives
// that cannot be read are never touched either. The archive a run has just
// written is never removed by that run.

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/manifest.hpp"
#include "base/error.hpp"

namespace qor::backup {

// How far an archive's time may lie ahead of this host's clock.
inline constexpr std::time_t kClockSkew = 5 * 60;

struct RetentionEntry {
  std::string path;
  std::string created;              // the manifest's time (UTC); empty when unread
  std::vector<std::string> parts;   // from the manifest
  std::vector<std::string> stacks;  // from the manifest
  std::vector<std::string> holds;   // "part stack", each checked against the files
  std::string reason;               // why it goes, stays or is left alone
  // Left alone for a reason the operator should see (anything but another
  // host's archive).
  bool notice = false;
  bool just_written = false;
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

// The archive this run has just written, as it was written: never removed
// by the run, and not read again.
struct KnownArchive {
  std::string path;
  Manifest manifest;
  ArchiveScan scan;
};

// Reads every file in `dir` named like an archive of this tool and plans
// what `--keep keep` removes for `host` at the time `now`. Changes nothing.
// `progress` counts the bytes read.
Result<RetentionPlan> PlanRetention(const std::string& dir, const std::string& host, int keep, std::time_t now,
                                    const std::vector<KnownArchive>& known = {}, const Progress& progress = {});

// Removes the plan's `remove` entries that are still the files that were
// read; gives the paths removed. The first failure ends it.
Result<std::vector<std::string>> ApplyRetention(const RetentionPlan& plan);

// "2026-02-17T12:00:00Z" as seconds since the epoch; nullopt when malformed.
std::optional<std::time_t> ParseManifestTime(const std::string& text);

// What an archive that matches its manifest holds: one "part stack" per part
// of each stack whose files are in it.
std::vector<std::string> HeldUnits(const Manifest& m, const ArchiveScan& scan);

}  // namespace qor::backup
