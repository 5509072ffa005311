#include "backup/retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <set>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"

namespace qor::backup {

using base::JoinPath;

namespace {

const char* const kPartOrder[] = {"config", "db", "s3"};

// "config de manager, worker; db de manager": the units grouped by part.
std::string holdsText(const std::vector<std::string>& units) {
  std::vector<std::string> groups;
  for (const char* part : kPartOrder) {
    std::vector<std::string> stacks;
    for (const auto& u : units) {
      auto space = u.find(' ');
      if (u.substr(0, space) == part && space != std::string::npos) stacks.push_back(u.substr(space + 1));
    }
    if (!stacks.empty()) groups.push_back(fmt::format("{} de {}", part, base::Join(stacks, ", ")));
  }
  return base::Join(groups, "; ");
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The local time written in an archive's name ("...-YYYYMMDD-HHMMSS[-N].tar.gz").
std::optional<std::time_t> nameTime(const std::string& fileName) {
  static const std::regex re(R"(-(\d{8}-\d{6})(?:-\d+)?\.tar\.gz$)");
  std::smatch m;
  if (!std::regex_search(fileName, m, re)) return std::nullopt;
  std::tm tm{};
  const std::string stamp = m[1].str();
  const char* end = ::strptime(stamp.c_str(), "%Y%m%d-%H%M%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The name is stamped when a run starts and the manifest when it ends: the
// manifest's time is not earlier than the name's, nor later than a long
// run allows. An hour either way covers a change to or from summer time.
constexpr std::time_t kLongestRun = 2 * 24 * 3600;
constexpr std::time_t kSummerTime = 3600;

// Why an archive of this host that matches its manifest may not take part,
// or empty when it may.
std::string refusal(const std::string& fileName, const Manifest& m, const ArchiveScan& scan, std::time_t when,
                    std::time_t now, const std::vector<std::string>& units) {
  if (when > now + kClockSkew) {
    return fmt::format("criado no futuro ({}; agora sao {}): nunca conta como mais novo", m.created, utc(now));
  }
  const std::string stem = fileName.substr(0, fileName.size() - std::string(".tar.gz").size());
  if (scan.top != stem) {
    return fmt::format("nome do arquivo e conteudo nao conferem: o archive guarda {}", scan.top);
  }
  auto named = nameTime(fileName);
  if (!named) return "nome do arquivo sem data valida";
  if (*named > now + kClockSkew + kSummerTime) {
    return "data no nome do arquivo no futuro: nunca conta como mais novo";
  }
  if (when < *named - kClockSkew - kSummerTime || when > *named + kLongestRun + kSummerTime) {
    return fmt::format("nome do arquivo e manifesto nao conferem: o manifesto diz criado em {}", m.created);
  }
  for (const auto& part : m.parts) {
    bool found = std::any_of(units.begin(), units.end(),
                             [&part](const std::string& u) { return u.compare(0, part.size() + 1, part + " ") == 0; });
    if (!found) return fmt::format("o manifesto diz conter {}, mas os arquivos dessa parte nao estao no archive", part);
  }
  return "";
}

bool hasFile(const ArchiveScan& scan, const std::string& name) {
  return std::any_of(scan.files.begin(), scan.files.end(), [&name](const FileDigest& f) { return f.name == name; });
}

}  // namespace

std::optional<std::time_t> ParseManifestTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

std::vector<std::string> HeldUnits(const Manifest& m, const ArchiveScan& scan) {
  std::vector<std::string> out;
  for (const auto& e : base::Stacks().All()) {
    const std::string stack(e.Stack);
    if (!has(m.stacks, stack)) continue;
    // The configuration: the central file that holds every key and password.
    if (has(m.parts, "config") && hasFile(scan, "config/qor.yml")) out.push_back("config " + stack);
    bool db = false, s3 = false;
    for (const auto& d : e.Data) {
      if (d.BackupName.empty()) continue;
      const std::string name(d.BackupName);
      if (d.Kind == base::DataKind::Postgres && hasFile(scan, "db/" + name + ".sql")) db = true;
      // A bucket may be empty: its directory is what the archive holds.
      if (d.Kind == base::DataKind::Minio && has(scan.dirs, name)) s3 = true;
    }
    if (has(m.parts, "db") && db) out.push_back("db " + stack);
    if (has(m.parts, "s3") && s3) out.push_back("s3 " + stack);
  }
  return out;
}

Result<RetentionPlan> PlanRetention(const std::string& dir, const std::string& host, int keep, std::time_t now,
                                    const std::vector<KnownArchive>& known, const Progress& progress) {
  if (keep < 1) return Fail(Errorf("--keep: esperado um numero inteiro maior que zero, recebido {}", keep));
  RetentionPlan plan;
  auto names = base::ListDir(dir);
  if (!names) return Fail(names.error());
  std::vector<RetentionEntry> ours;
  uint64_t before = 0;  // bytes read in the archives before this one
  for (const auto& n : *names) {
    // Safety copies and any other file fail this test: not ours to remove.
    if (ArchiveKind(n).empty()) continue;
    RetentionEntry e;
    e.path = JoinPath(dir, n);
    e.notice = true;
    const KnownArchive* k = nullptr;
    for (const auto& c : known) {
      if (c.path == e.path) k = &c;
    }

    // Read once, through one open file; a link or a pipe under the name is
    // not opened at all.
    ArchiveScan scan;
    std::optional<Manifest> m;
    if (k != nullptr) {
      e.just_written = true;
      scan = k->scan;
      m = k->manifest;
    } else {
      auto file = ArchiveFile::Open(e.path, false);
      if (!file) {
        e.reason = "nao e um arquivo regular";
        plan.ignored.push_back(std::move(e));
        continue;
      }
      e.dev = file->st().st_dev;
      e.ino = file->st().st_ino;
      Progress each;
      if (progress) each = [&progress, before](uint64_t done) { progress(before + done); };
      auto scanned = scanTarGz(*file, kManifestName, each);
      if (!scanned) {
        e.reason = "archive ilegivel: " + scanned.error().message();
        plan.ignored.push_back(std::move(e));
        continue;
      }
      scan = std::move(*scanned);
      before += scan.total_bytes;
      if (!scan.final) {
        e.reason = "sem manifesto";
        plan.ignored.push_back(std::move(e));
        continue;
      }
      auto parsed = ParseManifest(*scan.final);
      if (!parsed) {
        e.reason = parsed.error().message();
        plan.ignored.push_back(std::move(e));
        continue;
      }
      m = std::move(*parsed);
    }

    e.created = m->created;
    e.parts = m->parts;
    e.stacks = m->stacks;
    auto when = ParseManifestTime(m->created);
    if (m->host.empty()) {
      e.reason = "manifesto sem host";
    } else if (m->host != host) {
      e.reason = "backup de outro host (" + m->host + ")";
      e.notice = false;
    } else if (auto problems = ManifestProblems(scan, *m); !problems.empty()) {
      if (problems.size() > 3) problems.resize(3);
      e.reason = "conteudo nao confere com o manifesto: " + base::Join(problems, ", ");
    } else if (!when) {
      e.reason = "hora de criacao invalida no manifesto: " + m->created;
    } else if (m->parts.empty()) {
      e.reason = "manifesto sem partes";
    } else {
      e.holds = HeldUnits(*m, scan);
      e.reason = refusal(n, *m, scan, *when, now, e.holds);
      if (e.reason.empty()) {
        e.when = *when;
        ours.push_back(std::move(e));
        continue;
      }
      e.holds.clear();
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
    RetentionEntry e = a;
    if (a.just_written) {
      e.reason = "o backup que acabou de ser feito";
      plan.keep.push_back(std::move(e));
      continue;
    }
    std::string keptFor;
    for (const auto& u : a.holds) {
      int newer = 0;
      for (const auto& b : ours) {
        if (b.when > a.when && has(b.holds, u)) ++newer;
      }
      if (newer < keep) {
        keptFor = u;
        break;
      }
    }
    if (keptFor.empty()) {
      e.reason =
          fmt::format("tudo o que contem ({}) esta em {} backup(s) mais novo(s) deste host", holdsText(a.holds), keep);
      plan.remove.push_back(std::move(e));
    } else {
      e.reason = fmt::format("um dos {} mais novos com {}", keep, holdsText({keptFor}));
      plan.keep.push_back(std::move(e));
    }
  }
  std::reverse(plan.remove.begin(), plan.remove.end());
  return plan;
}

Result<std::vector<std::string>> ApplyRetention(const RetentionPlan& plan) {
  std::vector<std::string> removed;
  for (const auto& e : plan.remove) {
    if (e.just_written) continue;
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
