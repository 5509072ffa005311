#include "backup/retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace qor::backup {

using base::JoinPath;

namespace {

// What an archive holds: one "part stack" word per part of each stack.
std::set<std::string> unitsOf(const RetentionEntry& e) {
  std::set<std::string> out;
  for (const auto& p : e.parts) {
    if (e.stacks.empty()) out.insert(p);
    for (const auto& s : e.stacks) out.insert(p + " " + s);
  }
  return out;
}

std::string holdsText(const RetentionEntry& e) {
  return fmt::format("{} de {}", base::Join(e.parts, ", "), e.stacks.empty() ? "-" : base::Join(e.stacks, ", "));
}

}  // namespace

std::optional<std::time_t> ParseManifestTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

Result<RetentionPlan> PlanRetention(const std::string& dir, const std::string& host, int keep,
                                    const std::vector<KnownManifest>& known) {
  if (keep < 1) return Fail(Errorf("--keep: esperado um numero inteiro maior que zero, recebido {}", keep));
  RetentionPlan plan;
  auto names = base::ListDir(dir);
  if (!names) return Fail(names.error());
  std::vector<RetentionEntry> ours;
  for (const auto& n : *names) {
    // Safety copies and any other file fail this test: not ours to remove.
    if (ArchiveKind(n).empty()) continue;
    RetentionEntry e;
    e.path = JoinPath(dir, n);
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      e.reason = "nao e um arquivo regular";
      plan.ignored.push_back(std::move(e));
      continue;
    }
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    std::optional<Manifest> m;
    for (const auto& k : known) {
      if (k.path == e.path) m = k.manifest;
    }
    if (!m) {
      auto text = readFinalTarGz(e.path, kManifestName);
      if (!text) {
        e.reason = "manifesto ilegivel: " + text.error().message();
      } else if (!*text) {
        e.reason = "sem manifesto";
      } else if (auto parsed = ParseManifest(**text); !parsed) {
        e.reason = parsed.error().message();
      } else {
        m = std::move(*parsed);
      }
    }
    if (m) {
      auto when = ParseManifestTime(m->created);
      e.created = m->created;
      e.parts = m->parts;
      e.stacks = m->stacks;
      if (m->host.empty()) {
        e.reason = "manifesto sem host";
      } else if (m->host != host) {
        e.reason = "backup de outro host (" + m->host + ")";
      } else if (!when) {
        e.reason = "hora de criacao invalida no manifesto: " + m->created;
      } else if (m->parts.empty()) {
        e.reason = "manifesto sem partes";
      } else {
        e.when = *when;
        ours.push_back(std::move(e));
        continue;
      }
    }
    plan.ignored.push_back(std::move(e));
  }

  // Newest first; archives made in the same second are not newer than each
  // other, so neither counts for the other.
  std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.path > b.path;
  });
  for (const auto& a : ours) {
    std::string keptFor;
    for (const auto& u : unitsOf(a)) {
      int newer = 0;
      for (const auto& b : ours) {
        if (b.when > a.when && unitsOf(b).count(u) != 0) ++newer;
      }
      if (newer < keep) {
        keptFor = u;
        break;
      }
    }
    RetentionEntry e = a;
    if (keptFor.empty()) {
      e.reason = fmt::format("tudo o que contem ({}) esta em {} backup(s) mais novo(s) deste host", holdsText(a), keep);
      plan.remove.push_back(std::move(e));
    } else {
      auto space = keptFor.find(' ');
      e.reason = space == std::string::npos ? fmt::format("um dos {} mais novos com {}", keep, keptFor)
                                            : fmt::format("um dos {} mais novos com {} de {}", keep,
                                                          keptFor.substr(0, space), keptFor.substr(space + 1));
      plan.keep.push_back(std::move(e));
    }
  }
  std::reverse(plan.remove.begin(), plan.remove.end());
  return plan;
}

Result<std::vector<std::string>> ApplyRetention(const RetentionPlan& plan) {
  std::vector<std::string> removed;
  for (const auto& e : plan.remove) {
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(ErrnoError(errno, "stat", e.path));
    }
    // Replaced since it was read: what is there now was not planned.
    if (!S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) continue;
    if (::unlink(e.path.c_str()) != 0) return Fail(ErrnoError(errno, "remove", e.path));
    removed.push_back(e.path);
  }
  return removed;
}

}  // namespace qor::backup
