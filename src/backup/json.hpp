#pragma once
// The JSON documents of `backup --json`, `backup --keep N --dry-run --json`
// and `restore --verify --json`, one object each, for scripts. Their fields
// are documented in the README and kept stable: fields may be added, none is
// renamed or removed.

#include <cstdint>
#include <string>

#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "backup/retention.hpp"
#include "base/error.hpp"

namespace qor::backup {

// {"ok": true, "path", "parts", "size", "sha256", "databases", "buckets",
//  "skipped": [{"path", "reason"}], "removed": [path],
//  "ignored": [{"path", "created", "parts", "stacks", "reason"}]}
std::string BackupJSON(const BackupResult& res, uint64_t size, const std::string& sha256);

// {"ok": true, "dry_run": true, "directory", "keep", "remove", "kept", "ignored"},
// each list of {"path", "created", "parts", "stacks", "reason"}.
std::string RetentionJSON(const std::string& dir, int keep, const RetentionPlan& plan);

// {"ok", "archive", "checks": [{"id", "ok", "error"?, "problems"?}],
//  "manifest": {...} | null, "parts", "files", "bytes", "error"?}
// `report` is null when the archive itself could not be read (`err`).
std::string VerifyJSON(const std::string& archive, const VerifyReport* report, const std::optional<Error>& err);

// {"ok": false, "error": "<message>"}: any failure of a command run with --json.
std::string ErrorJSON(const Error& err);

}  // namespace qor::backup
