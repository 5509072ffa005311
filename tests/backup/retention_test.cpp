// Retention by content: what `backup --keep N` removes is decided by each
// archive's manifest (parts, stacks, host, time), never by name or file time.

#include "backup/retention.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "backup/archive.hpp"
#include "backup/manifest.hpp"
#include "base/files.hpp"
#include "fakes/fakes.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Bash;
using testing::PutFile;
using testing::Q;
using testing::TempDir;

const std::vector<std::string> kAllStacks = {"manager", "worker", "alert-report", "database", "s3"};

struct Made {
  std::string name;
  std::string host = "host-a";
  std::string created;
  std::vector<std::string> parts;
  std::vector<std::string> stacks = kAllStacks;
  int mtime_days_ago = 0;  // the file's own time, which must not count
};

// A real archive of this tool with its manifest.
void WriteArchive(const std::string& dir, const Made& a) {
  TempDir src;
  std::string top = src / "t";
  for (const auto& p : a.parts) PutFile(top + "/" + p + "/f", p);
  Manifest m;
  m.created = a.created;
  m.host = a.host;
  m.parts = a.parts;
  m.stacks = a.stacks;
  CreateOptions opts;
  opts.final_name = kManifestName;
  opts.final_text = [m](const std::vector<FileDigest>& files) mutable {
    m.files = files;
    return ManifestJSON(m);
  };
  std::string path = dir + "/" + a.name;
  ASSERT_TRUE(createTarGz(path, top, a.name.substr(0, a.name.size() - 7), opts));
  ASSERT_TRUE(Bash("touch -d '" + std::to_string(a.mtime_days_ago) + " days ago' " + Q(path)).ok());
}

std::set<std::string> Names(const std::vector<RetentionEntry>& list) {
  std::set<std::string> out;
  for (const auto& e : list) out.insert(base::BaseName(e.path));
  return out;
}

struct Case {
  const char* what;
  int keep;
  std::vector<Made> archives;
  std::set<std::string> removed;
};

TEST(Retention, KeepsTheNewestArchivesOfEveryPartOfEveryStack) {
  const Case cases[] = {
      {"hourly db-only backups never take the only config archive",
       1,
       {{"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}},
        {"qor-backup-20260101-010000.tar.gz", "host-a", "2026-01-01T01:00:00Z", {"db"}},
        {"qor-backup-20260101-020000.tar.gz", "host-a", "2026-01-01T02:00:00Z", {"db"}},
        {"qor-backup-20260101-030000.tar.gz", "host-a", "2026-01-01T03:00:00Z", {"db"}}},
       {"qor-backup-20260101-010000.tar.gz", "qor-backup-20260101-020000.tar.gz"}},
      {"config-only backups never take the last full archive with the dumps",
       1,
       {{"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config", "db", "s3"}},
        {"qor-backup-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"config"}},
        {"qor-backup-20260103-000000.tar.gz", "host-a", "2026-01-03T00:00:00Z", {"config"}}},
       {"qor-backup-20260102-000000.tar.gz"}},
      {"a full archive goes once every part is in N newer ones",
       2,
       {{"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config", "db", "s3"}},
        {"qor-backup-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"config", "db", "s3"}},
        {"qor-backup-20260103-000000.tar.gz", "host-a", "2026-01-03T00:00:00Z", {"config", "db"}},
        {"qor-backup-20260104-000000.tar.gz", "host-a", "2026-01-04T00:00:00Z", {"config", "db", "s3"}}},
       {"qor-backup-20260101-000000.tar.gz"}},
      {"one stack's database does not stand for another's",
       1,
       {{"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"db"}},
        {"qor-backup_worker-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"db"}, {"worker"}},
        {"qor-backup_worker-20260103-000000.tar.gz", "host-a", "2026-01-03T00:00:00Z", {"db"}, {"worker"}}},
       {"qor-backup_worker-20260102-000000.tar.gz"}},
      {"archives of other hosts in a shared directory are never counted nor removed",
       1,
       {{"qor-backup-20260101-000000.tar.gz", "host-b", "2026-01-01T00:00:00Z", {"config", "db", "s3"}},
        {"qor-backup-20260102-000000.tar.gz", "host-b", "2026-01-02T00:00:00Z", {"config", "db", "s3"}},
        {"qor-backup-20260103-000000.tar.gz", "host-a", "2026-01-03T00:00:00Z", {"config", "db", "s3"}},
        {"qor-backup-20260104-000000.tar.gz", "", "2026-01-04T00:00:00Z", {"config", "db", "s3"}}},
       {}},
      {"the manifest's time orders, not the file's: an old archive copied in later is still old",
       1,
       {{"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}, kAllStacks, 0},
        {"qor-backup-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"config"}, kAllStacks, 30}},
       {"qor-backup-20260101-000000.tar.gz"}},
      {"archives made in the same second do not stand for each other",
       1,
       {{"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}},
        {"qor-backup-20260101-000000-2.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& a : c.archives) WriteArchive(dir.path(), a);
    auto plan = PlanRetention(dir.path(), "host-a", c.keep);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(Names(plan->remove), c.removed);
    for (const auto& e : plan->remove) EXPECT_NE(e.reason, "");
    auto removed = ApplyRetention(*plan);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->size(), c.removed.size());
    for (const auto& a : c.archives) {
      EXPECT_EQ(base::PathExists(dir / a.name), c.removed.count(a.name) == 0) << a.name;
    }
  }
}

TEST(Retention, FilesThisToolDidNotWriteOrCannotReadAreLeftAlone) {
  TempDir dir;
  // Enough newer archives of this host to cover anything.
  for (const char* stamp : {"20260201-000000", "20260202-000000"}) {
    std::string day = std::string(stamp).substr(6, 2);
    WriteArchive(dir.path(), {std::string("qor-backup-") + stamp + ".tar.gz",
                              "host-a",
                              "2026-02-" + day + "T00:00:00Z",
                              {"config", "db", "s3"}});
  }
  PutFile(dir / "qor-backup-20250101-000000.tar.gz", "not gzip at all");
  ASSERT_TRUE(Bash("cd " + Q(dir.path()) +
                   " && mkdir -p t/qor-backup-x && echo a > t/qor-backup-x/f && "
                   "tar -C t -czf qor-backup-20250102-000000.tar.gz qor-backup-x && rm -rf t")
                  .ok());
  PutFile(dir / "qor-backup-20250103-000000.tar.gz.partial", "x");
  PutFile(dir / "notes.txt", "x");
  WriteArchive(dir.path(),
               {"qor-backup-pre-restore-20250104-000000.tar.gz", "host-a", "2025-01-04T00:00:00Z", {"config"}});
  ASSERT_EQ(::symlink((dir / "qor-backup-20260201-000000.tar.gz").c_str(),
                      (dir / "qor-backup-20250105-000000.tar.gz").c_str()),
            0);

  auto plan = PlanRetention(dir.path(), "host-a", 1);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(Names(plan->remove), (std::set<std::string>{"qor-backup-20260201-000000.tar.gz"}));
  EXPECT_EQ(Names(plan->ignored),
            (std::set<std::string>{"qor-backup-20250101-000000.tar.gz", "qor-backup-20250102-000000.tar.gz",
                                   "qor-backup-20250105-000000.tar.gz"}));
  for (const auto& e : plan->ignored) {
    std::string name = base::BaseName(e.path);
    if (name == "qor-backup-20250102-000000.tar.gz") {
      EXPECT_EQ(e.reason, "sem manifesto");
    } else if (name == "qor-backup-20250105-000000.tar.gz") {
      EXPECT_EQ(e.reason, "nao e um arquivo regular");
    }
  }
  ASSERT_TRUE(ApplyRetention(*plan));
  EXPECT_EQ(Bash("LC_ALL=C ls -A " + Q(dir.path())).out,
            "notes.txt\n"
            "qor-backup-20250101-000000.tar.gz\n"
            "qor-backup-20250102-000000.tar.gz\n"
            "qor-backup-20250103-000000.tar.gz.partial\n"
            "qor-backup-20250105-000000.tar.gz\n"
            "qor-backup-20260202-000000.tar.gz\n"
            "qor-backup-pre-restore-20250104-000000.tar.gz\n");
}

TEST(Retention, AFileReplacedAfterThePlanIsNotRemoved) {
  TempDir dir;
  WriteArchive(dir.path(), {"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}});
  WriteArchive(dir.path(), {"qor-backup-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"config"}});
  auto plan = PlanRetention(dir.path(), "host-a", 1);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->remove.size(), 1u);
  std::string planned = plan->remove[0].path;
  ASSERT_TRUE(
      Bash("mv " + Q(planned) + " " + Q(planned + ".x") + " && cp " + Q(planned + ".x") + " " + Q(planned)).ok());
  auto removed = ApplyRetention(*plan);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(base::PathExists(planned));
}

TEST(Retention, ManifestTimes) {
  EXPECT_EQ(ParseManifestTime("1970-01-02T00:00:01Z"), std::optional<std::time_t>(86401));
  for (const char* bad : {"", "2026-01-01 00:00:00", "2026-01-01T00:00:00", "2026-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(ParseManifestTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace qor::backup
