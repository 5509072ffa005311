// Retention by content: what `backup --keep N` removes is decided by each
// archive's manifest (parts, stacks, host, time), never by name or file time.

#include "backup/retention.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

// Default for the test archives, so a case that names no stacks describes a backup of the whole
// host.
const std::vector<std::string> kAllStacks = {"manager", "worker", "alert-report", "database", "s3"};

// Describes one archive to be written. The tables fill it by position, so the order of the fields
// matters: a new one belongs at the end, or the existing rows shift.
struct Made {
  // Has to end in ".tar.gz", because WriteArchive cuts off 7 characters to get the name of the top
  // directory.
  std::string name;
  std::string host = "host-a";
  // UTC time for the manifest. It has to agree with the stamp in the name, or the plan ignores the
  // archive; one case below relies on exactly that.
  std::string created;
  std::vector<std::string> parts;
  std::vector<std::string> stacks = kAllStacks;
  int mtime_days_ago = 0;  // the file's own time, which must not count
};

// Names in archives carry local time; the tests read them in UTC.
void UseUTC() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// The time the plans are made at: after every archive of the tables.
const std::time_t kNow = ParseManifestTime("2026-06-01T00:00:00Z").value();

// The files a backup of `parts` of `stacks` holds.
void PutParts(const std::string& top, const std::vector<std::string>& parts, const std::vector<std::string>& stacks) {
  // Files depend on part and stack together, so an archive made for the worker alone gets no
  // manager dump even when db is selected.
  auto has = [](const std::vector<std::string>& v, const char* s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  if (has(parts, "config")) PutFile(top + "/config/qor.yml", "crypt:\n  key: k\n");
  // Three stacks have a dump. The alert-report stack gets none, although kAllStacks names it.
  if (has(parts, "db")) {
    if (has(stacks, "manager")) PutFile(top + "/db/manager-db.sql", "manager rows");
    if (has(stacks, "worker")) PutFile(top + "/db/worker-db.sql", "worker rows");
    if (has(stacks, "database")) PutFile(top + "/db/database-db.sql", "database rows");
  }
  // Objects of the manager and of the s3 stack live in separate directories, s3 and s3-stack, and
  // count as separate holdings.
  if (has(parts, "s3")) {
    if (has(stacks, "manager")) PutFile(top + "/s3/bucket/obj", "object");
    if (has(stacks, "s3")) PutFile(top + "/s3-stack/bucket/obj", "object");
  }
}

// The name and file time are left out because a manifest does not carry them. The file list stays
// empty: WriteArchive fills it in while packing, and WriteByHand writes the manifest as it stands.
Manifest ManifestOf(const Made& a) {
  Manifest m;
  m.created = a.created;
  m.host = a.host;
  m.parts = a.parts;
  m.stacks = a.stacks;
  return m;
}

// A real archive of this tool with its manifest; gives what was written.
ArchiveScan WriteArchive(const std::string& dir, const Made& a, Manifest* made = nullptr) {
  TempDir src;
  std::string top = src / "t";
  (void)base::MkdirAll(top, 0755);
  PutParts(top, a.parts, a.stacks);
  Manifest m = ManifestOf(a);
  ArchiveScan written;
  CreateOptions opts;
  // The manifest goes in last, since it lists the digests of the files packed before it.
  opts.final_name = kManifestName;
  // Runs inside createTarGz and stores the digests in m by reference. That is why m can be handed
  // out complete further down, and why it has to outlive the call.
  opts.final_text = [&m](const std::vector<FileDigest>& files) {
    m.files = files;
    return ManifestJSON(m);
  };
  opts.written = &written;
  std::string path = dir + "/" + a.name;
  // The top directory is the file name without its suffix, for example qor-backup-20260101-000000.
  // Retention compares the two, so an archive with a different top directory would be ignored.
  EXPECT_TRUE(createTarGz(path, top, a.name.substr(0, a.name.size() - 7), opts));
  // Sets the file's own time after writing, which lets a case make the older archive look like the
  // newer file.
  EXPECT_TRUE(Bash("touch -d '" + std::to_string(a.mtime_days_ago) + " days ago' " + Q(path)).ok());
  // Has to come after createTarGz, when the file list has been filled in.
  if (made != nullptr) *made = m;
  return written;
}

// An archive made by GNU tar around `files` and a manifest written apart
// from them: what a forger or a damaged copy gives.
void WriteByHand(const std::string& dir, const std::string& name, const std::string& top, const Manifest& m,
                 const std::vector<std::string>& parts = {}, const std::vector<std::string>& stacks = {}) {
  // Nothing here calculates digests, so the manifest may claim parts that are absent or digests
  // that do not fit. The top directory is a separate argument and need not follow the file name.
  TempDir src;
  (void)base::MkdirAll(src / top, 0755);
  PutParts(src / top, parts, stacks);
  PutFile(src / top + "/manifest.json", ManifestJSON(m));
  ASSERT_TRUE(Bash("tar -C " + Q(src.path()) + " -czf " + Q(dir + "/" + name) + " " + Q(top)).ok());
}

// Compares by file name without regard to order, as the scratch directory differs from run to run.
std::set<std::string> Names(const std::vector<RetentionEntry>& list) {
  std::set<std::string> out;
  for (const auto& e : list) out.insert(base::BaseName(e.path));
  return out;
}

// One row: the archives present, how many newer copies are required, and the names that must go.
// Archives not named in removed must still exist at the end.
struct Case {
  const char* what;
  int keep;
  std::vector<Made> archives;
  std::set<std::string> removed;
};

// An archive may go once each part of each stack it holds is also in N newer archives of the same
// host. With N=1 the 01:00 and 02:00 dumps are covered by the one from 03:00, while the config
// archive from 00:00 has no newer copy and stays.
TEST(Retention, KeepsTheNewestArchivesOfEveryPartOfEveryStack) {
  // With N=2 the full archive of January 1 goes, because its s3 part is in those of January 2 and
  // 4. The one of January 2 has a single newer copy of s3, so it stays even though config and db
  // have two. Equal times do not count as newer, so two archives of the same second both remain.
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
  // Must run before planning: the stamps in the names are local time and are checked against the
  // UTC time in the manifests.
  UseUTC();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& a : c.archives) WriteArchive(dir.path(), a);
    // Planning sorts the archives into lists and leaves the directory as it is; the deletion is
    // the separate step below.
    auto plan = PlanRetention(dir.path(), "host-a", c.keep, kNow);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(Names(plan->remove), c.removed);
    for (const auto& e : plan->remove) EXPECT_NE(e.reason, "");
    auto removed = ApplyRetention(*plan);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->size(), c.removed.size());
    // Goes through all archives of the row, so a wrongly deleted file fails the test just as a
    // wrongly kept one does.
    for (const auto& a : c.archives) {
      EXPECT_EQ(base::PathExists(dir / a.name), c.removed.count(a.name) == 0) << a.name;
    }
  }
}

TEST(Retention, FilesThisToolDidNotWriteOrCannotReadAreLeftAlone) {
  UseUTC();
  TempDir dir;
  // Enough newer archives of this host to cover anything.
  for (const char* stamp : {"20260201-000000", "20260202-000000"}) {
    // Characters 6 and 7 of the stamp are the day: "20260201-000000" gives "01".
    std::string day = std::string(stamp).substr(6, 2);
    // Two full archives with a keep count of 1 cover whatever is older. The files from 2025 below
    // would be removed if retention accepted them as its own.
    WriteArchive(dir.path(), {std::string("qor-backup-") + stamp + ".tar.gz",
                              "host-a",
                              "2026-02-" + day + "T00:00:00Z",
                              {"config", "db", "s3"}});
  }
  // The name fits the pattern but the content is no archive, so the file is reported as ignored
  // and not treated as an error.
  PutFile(dir / "qor-backup-20250101-000000.tar.gz", "not gzip at all");
  ASSERT_TRUE(Bash("cd " + Q(dir.path()) +
                   " && mkdir -p t/qor-backup-x && echo a > t/qor-backup-x/f && "
                   "tar -C t -czf qor-backup-20250102-000000.tar.gz qor-backup-x && rm -rf t")
                  .ok());
  // Neither this file nor notes.txt shows up in the ignored list: their names do not have the form
  // of a finished backup.
  PutFile(dir / "qor-backup-20250103-000000.tar.gz.partial", "x");
  PutFile(dir / "notes.txt", "x");
  // A valid archive with a manifest, old enough to be covered. It is neither removed nor listed as
  // ignored, so safety copies stay outside the retention count.
  WriteArchive(dir.path(),
               {"qor-backup-pre-restore-20250104-000000.tar.gz", "host-a", "2025-01-04T00:00:00Z", {"config"}});
  // The link points to a real archive with a good manifest. It is refused for not being a regular
  // file, so the same archive is not counted twice.
  ASSERT_EQ(::symlink((dir / "qor-backup-20260201-000000.tar.gz").c_str(),
                      (dir / "qor-backup-20250105-000000.tar.gz").c_str()),
            0);

  auto plan = PlanRetention(dir.path(), "host-a", 1, kNow);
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
  // The C locale sorts by bytes, which keeps the expected listing the same on every machine. The
  // link remains although its target has been removed.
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
  UseUTC();
  TempDir dir;
  WriteArchive(dir.path(), {"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}});
  WriteArchive(dir.path(), {"qor-backup-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"config"}});
  auto plan = PlanRetention(dir.path(), "host-a", 1, kNow);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->remove.size(), 1u);
  std::string planned = plan->remove[0].path;
  // The copy has the same name and bytes but is a different file. Keeping the original as ".x"
  // holds on to its inode, so the copy cannot be given the same one.
  ASSERT_TRUE(
      Bash("mv " + Q(planned) + " " + Q(planned + ".x") + " && cp " + Q(planned + ".x") + " " + Q(planned)).ok());
  // A file that no longer matches the plan is passed over without an error, and the returned list
  // names only what was really removed.
  auto removed = ApplyRetention(*plan);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(base::PathExists(planned));
}

// One archive that says more than it can show, beside real ones and the
// archive the run has just written: whatever it claims, it is never counted
// as newer, never removed, and named with its reason. The same plan comes out
// as without it.
TEST(Retention, ArchivesThatCannotBeTrustedNeverCountAndStay) {
  UseUTC();
  const std::vector<std::string> all = {"config", "db", "s3"};
  // Seven months after kNow. If it counted, it would be the newest holder of all three parts.
  const Made future = {"qor-backup-20270101-000000.tar.gz", "host-a", "2027-01-01T00:00:00Z", all};
  // The first field, the name, is blank because ManifestOf does not use it.
  Manifest claims = ManifestOf({"", "host-a", "2026-05-01T00:00:00Z", all});
  Manifest wrongDigest = ManifestOf({"", "host-a", "2026-05-02T00:00:00Z", {"config"}});
  // A made-up digest for a file that the archive really contains, so the failure comes from
  // comparing content and not from a missing file.
  wrongDigest.files = {{"config/qor.yml", 15, std::string(64, 'a')}};
  // One archive that must be ignored: how to make it, the name it ends up with, and a piece of the
  // reason to look for.
  struct Bad {
    const char* what;
    std::function<void(const std::string& dir)> make;
    const char* name;
    const char* reason;
  } cases[] = {
      {"made in the future (a clock once ahead, or forged)", [&](const std::string& d) { WriteArchive(d, future); },
       "qor-backup-20270101-000000.tar.gz", "criado no futuro (2027-01-01T00:00:00Z; agora sao 2026-06-01T00:00:00Z)"},
      {"a tar holding only a manifest that claims every part",
       [&](const std::string& d) {
         // Called without parts, so the tar holds manifest.json alone and its claims have no files
         // behind them.
         WriteByHand(d, "qor-backup-20260501-000000.tar.gz", "qor-backup-20260501-000000", claims);
       },
       "qor-backup-20260501-000000.tar.gz", "o manifesto diz conter config, mas os arquivos dessa parte nao estao"},
      {"files that do not match the manifest's digests",
       [&](const std::string& d) {
         WriteByHand(d, "qor-backup-20260502-000000.tar.gz", "qor-backup-20260502-000000", wrongDigest, {"config"},
                     kAllStacks);
       },
       "qor-backup-20260502-000000.tar.gz", "conteudo nao confere com o manifesto: config/qor.yml (conteudo alterado)"},
      {"an old name with a recent manifest",
       [&](const std::string& d) {
         // The name says December 2025 and the manifest May 2026; the disagreement alone is enough
         // to leave the archive out.
         WriteArchive(d, {"qor-backup-20251201-000000.tar.gz", "host-a", "2026-05-30T00:00:00Z", all});
       },
       "qor-backup-20251201-000000.tar.gz",
       "nome do arquivo e manifesto nao conferem: o manifesto diz criado em 2026-05-30T00:00:00Z"},
      {"an archive renamed to a newer name",
       [&](const std::string& d) {
         WriteArchive(d, {"qor-backup-20260530-000000.tar.gz", "host-a", "2026-05-30T00:00:00Z", all});
         // Renaming changes the file name but not the top directory inside, which still carries
         // the stamp of May 30. That is how the mismatch is found.
         ASSERT_EQ(::rename((d + "/qor-backup-20260530-000000.tar.gz").c_str(),
                            (d + "/qor-backup-20260531-000000.tar.gz").c_str()),
                   0);
       },
       "qor-backup-20260531-000000.tar.gz",
       "nome do arquivo e conteudo nao conferem: o archive guarda qor-backup-20260530-000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The only configuration archive (crypt.key), two older database ones,
    // and the database archive this run has just written.
    WriteArchive(dir.path(), {"qor-backup-20260101-000000.tar.gz", "host-a", "2026-01-01T00:00:00Z", {"config"}});
    WriteArchive(dir.path(), {"qor-backup-20260102-000000.tar.gz", "host-a", "2026-01-02T00:00:00Z", {"db"}});
    WriteArchive(dir.path(), {"qor-backup-20260103-000000.tar.gz", "host-a", "2026-01-03T00:00:00Z", {"db"}});
    // Receives the finished manifest, which goes to the planner together with the scan of what was
    // written, as a real run does for its new archive.
    Manifest m;
    const std::string justWritten = dir / "qor-backup-20260531-230000.tar.gz";
    ArchiveScan written =
        WriteArchive(dir.path(), {"qor-backup-20260531-230000.tar.gz", "host-a", "2026-05-31T23:00:00Z", {"db"}}, &m);
    c.make(dir.path());

    // The new dump covers both older ones, so they go. The config archive has no newer copy; if
    // the ignored archive were counted where it claims config, this one would be removed with the
    // others.
    auto plan = PlanRetention(dir.path(), "host-a", 1, kNow, {{justWritten, m, written}});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(Names(plan->remove),
              (std::set<std::string>{"qor-backup-20260102-000000.tar.gz", "qor-backup-20260103-000000.tar.gz"}));
    EXPECT_EQ(Names(plan->keep),
              (std::set<std::string>{"qor-backup-20260531-230000.tar.gz", "qor-backup-20260101-000000.tar.gz"}));
    ASSERT_EQ(plan->ignored.size(), 1u);
    EXPECT_EQ(base::BaseName(plan->ignored[0].path), c.name);
    EXPECT_NE(plan->ignored[0].reason.find(c.reason), std::string::npos) << plan->ignored[0].reason;
    EXPECT_TRUE(plan->ignored[0].notice) << "named to the operator";
    ASSERT_TRUE(ApplyRetention(*plan));
    EXPECT_TRUE(base::PathExists(dir / c.name));
    EXPECT_TRUE(base::PathExists(dir / "qor-backup-20260101-000000.tar.gz"));
    EXPECT_TRUE(base::PathExists(justWritten));
  }
}

// Whatever is newer, the archive the run has just written stays.
TEST(Retention, TheArchiveJustWrittenIsNeverRemoved) {
  UseUTC();
  TempDir dir;
  Manifest m;
  const std::string justWritten = dir / "qor-backup-20260501-000000.tar.gz";
  ArchiveScan written =
      WriteArchive(dir.path(), {"qor-backup-20260501-000000.tar.gz", "host-a", "2026-05-01T00:00:00Z", {"db"}}, &m);
  WriteArchive(dir.path(), {"qor-backup-20260502-000000.tar.gz", "host-a", "2026-05-02T00:00:00Z", {"db"}});
  // With a keep count of 1 the dump of May 2 covers the one of May 1, which would normally go.
  // Passing it as the archive just written is what protects it.
  auto plan = PlanRetention(dir.path(), "host-a", 1, kNow, {{justWritten, m, written}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->remove.empty());
  // The list runs from newest to oldest, so the protected archive comes second, with its own
  // reason.
  ASSERT_EQ(plan->keep.size(), 2u);
  EXPECT_EQ(plan->keep[1].path, justWritten);
  EXPECT_EQ(plan->keep[1].reason, "o backup que acabou de ser feito");
}

// What an archive holds comes from its files: a manifest naming every stack
// holds only the databases whose dumps are there.
TEST(Retention, AnArchiveHoldsWhatItsFilesShow) {
  Manifest m = ManifestOf({"", "host-a", "2026-01-01T00:00:00Z", {"config", "db", "s3"}});
  // Filled by hand, so HeldUnits can be tried without writing an archive.
  ArchiveScan scan;
  scan.files = {{"config/qor.yml", 1, "x"}, {"db/worker-db.sql", 1, "x"}, {"env-config/manager/config/.env", 1, "x"}};
  scan.dirs = {"config", "db", "s3-stack"};
  // A unit is written as part and stack. The s3-stack directory gives "s3 s3", and without an s3
  // directory there is no "s3 manager". One dump gives one db unit, while config counts for all
  // five stacks. The order is not that of kAllStacks.
  EXPECT_EQ(HeldUnits(m, scan), (std::vector<std::string>{"config database", "config s3", "s3 s3", "config manager",
                                                          "config worker", "db worker", "config alert-report"}));
  // The manifest's stacks also set a limit: with the worker alone, the s3-stack directory no
  // longer counts although it is still in the scan.
  m.stacks = {"worker"};
  EXPECT_EQ(HeldUnits(m, scan), (std::vector<std::string>{"config worker", "db worker"}));
}

TEST(Retention, ManifestTimes) {
  // One day is 86400 seconds, plus the one second in the text.
  EXPECT_EQ(ParseManifestTime("1970-01-02T00:00:01Z"), std::optional<std::time_t>(86401));
  // Rejected in turn: empty text, a space in place of the T, a missing Z, and a character after
  // the Z.
  for (const char* bad : {"", "2026-01-01 00:00:00", "2026-01-01T00:00:00", "2026-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(ParseManifestTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace qor::backup
