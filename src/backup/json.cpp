/*
 * Turns the outcome of a backup, a retention preview or an archive check, or a plain error, into
 * indented JSON text ending in a newline. Each builder fills a json value and hands it to doc(),
 * and retention lists pass through entries() first, so they have the same shape in every document.
 * Objects sort their keys, so the order written here is not the order printed.
 */
#include "backup/json.hpp"

#include <nlohmann/json.hpp>

namespace qor::backup {

using nlohmann::json;

namespace {

// Names and paths are bytes: one that is not UTF-8 is shown with U+FFFD
// instead of failing the whole document.
std::string doc(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

json entries(const std::vector<RetentionEntry>& list) {
  // Starting from an array makes an empty list print as [] and not as null.
  json out = json::array();
  for (const auto& e : list) {
    out.push_back({{"path", e.path},
                   {"created", e.created.empty() ? json(nullptr) : json(e.created)},
                   {"parts", e.parts},
                   {"stacks", e.stacks},
                   {"reason", e.reason}});
  }
  return out;
}

}  // namespace

// `size` and `sha256` are the caller's values; res.sum is not read here.
std::string BackupJSON(const BackupResult& res, uint64_t size, const std::string& sha256) {
  json skipped = json::array();
  for (const auto& s : res.skipped) skipped.push_back({{"path", s.path}, {"reason", s.why}});
  return doc({{"ok", true},
              {"path", res.archive},
              {"parts", res.parts},
              {"size", size},
              {"sha256", sha256},
              {"databases", res.databases},
              {"buckets", res.buckets},
              {"skipped", skipped},
              {"removed", res.removed},
              {"ignored", entries(res.left_alone)}});
}

std::string RetentionJSON(const std::string& dir, int keep, const RetentionPlan& plan) {
  return doc({{"ok", true},
              {"dry_run", true},
              {"directory", dir},
              {"keep", keep},
              {"remove", entries(plan.remove)},
              {"kept", entries(plan.keep)},
              {"ignored", entries(plan.ignored)}});
}

std::string VerifyJSON(const std::string& archive, const VerifyReport* report, const std::optional<Error>& err) {
  json checks = json::array();
  // The top-level `ok` follows `err` alone: a failed check further down does not change it.
  json j = {{"ok", !err.has_value()}, {"archive", archive}};
  if (report == nullptr) {
    // Without a report this is the single check, and "parts", "files" and "bytes" are left out of
    // the document.
    checks.push_back({{"id", "archive"}, {"ok", false}, {"error", err ? err->message() : ""}});
    j["checks"] = checks;
    j["manifest"] = nullptr;
  } else {
    checks.push_back({{"id", "archive"}, {"ok", true}});
    // A manifest error is tested before absence, so its own message is shown instead of "sem
    // manifesto". In both cases the "files" check is left out; it appears only beside a manifest
    // that was read.
    if (report->manifest_error) {
      checks.push_back({{"id", "manifest"}, {"ok", false}, {"error", report->manifest_error->message()}});
    } else if (!report->manifest) {
      checks.push_back({{"id", "manifest"}, {"ok", false}, {"error", "sem manifesto"}});
    } else {
      checks.push_back({{"id", "manifest"}, {"ok", true}});
      checks.push_back({{"id", "files"}, {"ok", report->problems.empty()}, {"problems", report->problems}});
    }
    j["checks"] = checks;
    if (report->manifest) {
      const auto& m = *report->manifest;
      j["manifest"] = {{"created", m.created},     {"host", m.host},   {"qorctl_version", m.version},
                       {"image_tag", m.image_tag}, {"parts", m.parts}, {"stacks", m.stacks}};
    } else {
      j["manifest"] = nullptr;
    }
    // These come from the report and not from the manifest block, so they are given even when
    // "manifest" is null.
    j["parts"] = ArchiveParts(*report);
    j["files"] = report->scan.files.size();
    j["bytes"] = report->scan.total_bytes;
  }
  if (err) j["error"] = err->message();
  return doc(j);
}

std::string ErrorJSON(const Error& err) { return doc({{"ok", false}, {"error", err.message()}}); }

}  // namespace qor::backup
