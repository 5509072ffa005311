/*
 * Runs whole backups through Runner on a made-up host tree, with a fake in place of docker and a
 * fake clock, then opens the archives with GNU tar and the manifest reader. A test arranges the
 * host's files and service modes, registers the docker commands it expects with runner.On, calls
 * MakeRunner().Run and checks the result, the archive, the log and what is left on disk. The
 * handlers play docker's part by writing the files a dump or copy would leave. Command order is
 * checked from the calls the fake records. The plain tests cover archive names, stack selection
 * and the choice of databases and buckets.
 */
#include "backup/backup.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "backup/interrupt.hpp"
#include "backup/manifest.hpp"
#include "backup/restore.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fixture.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Argv;
using testing::Bash;
using testing::FakeClock;
using testing::FakeRunner;
using testing::HostRoot;
using testing::LogRecorder;
using testing::Ok;
using testing::PutFile;
using testing::Q;
using testing::Slurp;

// The fake clock's start, 2026-02-17 12:00:00 UTC, as a local stamp.
std::string Stamp() { return base::LocalStamp(FakeClock().Now()); }

// The full dump command. It names no output file because pg_dump writes to standard output, which
// the runner directs into one.
const Argv kManagerDump = {"docker",   "exec", "manager-db", "pg_dump",    "-U",
                           "qor_user", "-d",   "qor",        "--no-owner", "--no-privileges"};
const Argv kWorkerDump = {"docker",     "exec", "worker-agent-db", "pg_dump",    "-U",
                          "agent_user", "-d",   "agent",           "--no-owner", "--no-privileges"};
// Ends before the shell line: handlers are matched on the leading arguments, and the tests look at
// the line separately.
const Argv kMirrorOut = {"docker", "exec", "-e", "QOR_S3_SECRET_KEY", "manager-minio", "sh", "-c"};
// The destination is left out because it lies in the run's own work directory.
const Argv kCopyOut = {"docker", "cp", "manager-minio:/tmp/s3-backup-t/."};
// The final "t" is the tag that MakeRunner pins.
const Argv kCleanOut = {"docker", "exec", "manager-minio", "rm", "-rf", "/tmp/s3-backup-t"};

// The text is captured by value because the handler runs long after this call has returned.
FakeRunner::Handler Dump(std::string text) {
  return [text](const base::Command& c) {
    EXPECT_EQ(c.out, base::Sink::File) << "the dump streams into its file";
    // A dump holds the database's contents, so its file has to be private from the moment it is
    // created.
    EXPECT_EQ(c.stdout_mode, 0600u);
    (void)base::WriteFile(c.stdout_path, text, 0600);
    return Ok();
  };
}

// Acts as docker cp: argv[3] is the destination directory, which receives one object at the top
// and one two levels down.
FakeRunner::Handler Objects() {
  return [](const base::Command& c) {
    PutFile(c.argv[3] + "/reports/2026/a.pdf", "pdf bytes");
    PutFile(c.argv[3] + "/logo.png", "png bytes");
    return Ok();
  };
}

std::vector<std::string> Listing(const std::string& archive) {
  auto r = Bash("tar -tzf " + Q(archive));
  EXPECT_TRUE(r.ok()) << r.err;
  return base::SplitLines(r.out);
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "mode name" of every entry, as GNU tar lists it.
std::string Modes(const std::string& archive) {
  // In tar's long listing the first column is the mode and the sixth the name, after owner, size,
  // date and time.
  return Bash("tar -tvzf " + Q(archive) + " | awk '{print $1, $6}'").out;
}

struct BackupTest : ::testing::Test {
  FakeRunner runner{FakeRunner::Mode::Strict};
  FakeClock clock;
  LogRecorder log;
  HostRoot host;
  void SetUp() override { host.Populate(); }
  // Gives a new Runner over the same fakes, so recorded calls, log and archives add up when a test
  // runs several backups.
  Runner MakeRunner() {
    // The version and host name given here are the ones the manifest has to show.
    Runner r(host.cfg, host.paths, host.dirs(), runner, clock, log.logger, {"1.2.3", "host-a"});
    // Fixes the directory used inside the container at /tmp/s3-backup-t, so the expected commands
    // can be constants.
    r.PinContainerTag("t");
    return r;
  }
  // Want::Yes makes a part with nothing to back up an error; Want::IfAny leaves such a part out.
  static BackupRequest All(Want w = Want::Yes) { return {.config = w, .db = w, .s3 = w}; }
  // Looks at standard output alone, so a directory that does not exist counts as empty too.
  bool TmpIsEmpty() { return Bash("ls -A " + Q(host.paths.Tmp)).out.empty(); }
  // LC_ALL=C gives byte order, which the expected listings rely on. A missing directory gives an
  // empty text.
  std::string BackupDirListing() { return Bash("LC_ALL=C ls -A " + Q(host.paths.Backup) + " 2>/dev/null || true").out; }
  // A whole backup that fails with `message` and leaves no archive and no
  // work directory behind.
  void ExpectFailureLeavingNothing(const std::string& message) {
    // Asks for the three parts, so a test has to register answers for the commands up to the one
    // that fails.
    auto res = MakeRunner().Run(All());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), message);
    EXPECT_EQ(BackupDirListing(), "");
    EXPECT_TRUE(TmpIsEmpty());
  }
  // The five commands of a full backup, in the order in which they run: two dumps, then mirror,
  // copy and cleanup for the bucket.
  void ExpectFullHost() {
    runner.On(kManagerDump, Dump("-- manager dump\n"));
    runner.On(kWorkerDump, Dump("-- worker dump\n"));
    runner.On(kMirrorOut, Ok());
    runner.On(kCopyOut, Objects());
    runner.On(kCleanOut, Ok());
  }
};

TEST_F(BackupTest, FullBackupHoldsEveryPartAndItsManifest) {
  ExpectFullHost();
  auto res = MakeRunner().Run(All());
  ASSERT_TRUE(res) << res.error().message();
  std::string b = "qor-backup-" + Stamp();
  EXPECT_EQ(res->archive, host.paths.Backup + "/" + b + ".tar.gz");
  EXPECT_EQ(res->parts, (std::vector<std::string>{"config", "db", "s3"}));
  EXPECT_EQ(res->databases, (std::vector<std::string>{"manager-db", "worker-agent-db"}));
  EXPECT_EQ(res->buckets, (std::vector<std::string>{"manager-minio"}));
  EXPECT_TRUE(res->skipped.empty());

  // Only the two compose files that are present appear under config; env-config below has a
  // directory for each of the five services all the same.
  std::vector<std::string> want = {b,
                                   b + "/config",
                                   b + "/config/docker-compose-manager.yml",
                                   b + "/config/docker-compose-worker.yml",
                                   b + "/config/qor.yml",
                                   b + "/config/traefik",
                                   b + "/config/traefik/config",
                                   b + "/config/traefik/config/dynamic.yml",
                                   b + "/config/traefik/traefik.yml",
                                   b + "/db",
                                   b + "/db/manager-db.sql",
                                   b + "/db/worker-db.sql",
                                   b + "/env-config"};
  for (const char* key : {"alert-report", "database", "manager", "s3", "worker-agent"}) {
    want.push_back(b + "/env-config/" + key);
    want.push_back(b + "/env-config/" + key + "/config");
    want.push_back(b + "/env-config/" + key + "/config/.env");
    // The test host gives a data directory with a file to the manager alone.
    if (std::string(key) == "manager") {
      want.push_back(b + "/env-config/manager/data");
      want.push_back(b + "/env-config/manager/data/extra.txt");
    }
  }
  // The empty string stands for the s3 directory itself.
  for (const char* s3 : {"", "/logo.png", "/reports", "/reports/2026", "/reports/2026/a.pdf"}) {
    want.push_back(b + "/s3" + s3);
  }
  // Last although the name would sort before s3: the manifest holds the digests of the other
  // files, so it can be written only after them.
  want.push_back(b + "/manifest.json");
  EXPECT_EQ(Listing(res->archive), want);
  EXPECT_EQ(Bash("tar -xzOf " + Q(res->archive) + " " + b + "/db/worker-db.sql").out, "-- worker dump\n");
  EXPECT_EQ(testing::ModeOf(res->archive), 0600u);
  EXPECT_TRUE(TmpIsEmpty()) << "the work directory is removed";

  // Secrets keep their private modes inside the archive.
  std::string modes = Modes(res->archive);
  for (std::string f : {"/config/qor.yml", "/env-config/manager/config/.env", "/db/manager-db.sql"}) {
    // The leading mode and the closing newline pin the whole line, so a longer name with the same
    // beginning does not match.
    EXPECT_NE(modes.find("-rw------- " + b + f + "\n"), std::string::npos) << f << "\n" << modes;
  }

  auto man = ParseManifest(Bash("tar -xzOf " + Q(res->archive) + " " + b + "/manifest.json").out);
  ASSERT_TRUE(man) << man.error().message();
  // The manifest keeps UTC, whereas the archive's name carries the local time of the same moment.
  EXPECT_EQ(man->created, "2026-02-17T12:00:00Z");
  EXPECT_EQ(man->host, "host-a");
  EXPECT_EQ(man->version, "1.2.3");
  EXPECT_EQ(man->parts, (std::vector<std::string>{"config", "db", "s3"}));
  // The request names no stack, so the five stacks are listed, although this host has compose
  // files for manager and worker only.
  EXPECT_EQ(man->stacks, (std::vector<std::string>{"database", "s3", "manager", "worker", "alert-report"}));
  auto qor = std::find_if(man->files.begin(), man->files.end(),
                          [](const FileDigest& f) { return f.name == "config/qor.yml"; });
  ASSERT_NE(qor, man->files.end());
  // Compared with the file on the host, not with the copy in the archive, so a change made while
  // copying would show.
  EXPECT_EQ(qor->sha256, base::FileSHA256(host.paths.Config + "/qor.yml").value());
  EXPECT_EQ(qor->size, Slurp(host.paths.Config + "/qor.yml").size());
  auto verified = VerifyArchive(ArchiveFile::Open(res->archive).value());
  ASSERT_TRUE(verified) << verified.error().message();
  // The manifest does not list itself, and the scan keeps it apart as the final entry, so the two
  // counts agree.
  EXPECT_EQ(verified->manifest->files.size(), verified->scan.files.size());

  // What the shell line does runs under a real shell in mc_line_test.
  std::string line = runner.calls.at(2).argv.back();
  // The shell line and the copy's destination are taken from the recorded calls, so this fixes the
  // order and the other arguments. The checks below examine those two pieces.
  EXPECT_EQ(runner.Argvs(),
            (std::vector<Argv>{kManagerDump,
                               kWorkerDump,
                               {"docker", "exec", "-e", "QOR_S3_SECRET_KEY", "manager-minio", "sh", "-c", line},
                               {"docker", "cp", "manager-minio:/tmp/s3-backup-t/.", runner.calls[3].argv[3]},
                               kCleanOut}));
  // mkdir fails if the directory exists, and && then stops the line before anything is copied into
  // a directory that is not its own. Mode 700 keeps other users out.
  EXPECT_EQ(line.rfind("mkdir -m 700 /tmp/s3-backup-t && ", 0), 0u) << line;
  EXPECT_NE(line.find(" mirror 'local/qor-bucket' /tmp/s3-backup-t;"), std::string::npos) << line;
  EXPECT_TRUE(testing::EndsWith(runner.calls[3].argv[3], "/s3")) << runner.calls[3].argv[3];
  // "-e NAME" without a value makes docker take the value from its own environment, so the secret
  // does not appear among the arguments.
  EXPECT_EQ(runner.calls[2].env,
            (std::vector<std::pair<std::string, std::string>>{{"QOR_S3_SECRET_KEY", testing::kNastySecret}}));
}

// The clock gives both runs the same stamp, so the second needs another name. The two hold
// different parts, and overwriting would lose the configuration.
TEST_F(BackupTest, TwoBackupsInOneSecondKeepBothArchives) {
  runner.On(kManagerDump, Dump("-- manager dump\n"));
  runner.On(kWorkerDump, Dump("-- worker dump\n"));
  auto first = MakeRunner().Run({.config = Want::Yes});
  ASSERT_TRUE(first) << first.error().message();
  auto second = MakeRunner().Run({.db = Want::Yes});
  ASSERT_TRUE(second) << second.error().message();
  std::string b = "qor-backup-" + Stamp();
  EXPECT_EQ(first->archive, host.paths.Backup + "/" + b + ".tar.gz");
  EXPECT_EQ(second->archive, host.paths.Backup + "/" + b + "-2.tar.gz");
  EXPECT_TRUE(Has(Listing(first->archive), b + "/config/qor.yml")) << "the configuration backup is still there";
  // The suffix is part of the top directory's name too, not only of the file's.
  EXPECT_TRUE(Has(Listing(second->archive), b + "-2/db/manager-db.sql"));
  // A suffixed name still counts as the same kind of archive, so it can take part in the clean-up
  // of old backups.
  EXPECT_EQ(ArchiveKind(base::BaseName(second->archive)), "qor-backup");
}

TEST_F(BackupTest, DatabaseOnlyHostDumpsTheStandaloneDatabase) {
  (void)base::RemoveAll(host.paths.Config + "/docker-compose-manager.yml");
  (void)base::RemoveAll(host.paths.Config + "/docker-compose-worker.yml");
  // A compose file in the configuration directory is what makes a stack count as installed. With
  // the other two removed, database is the only one.
  PutFile(host.paths.Config + "/docker-compose-database.yml", "name: qor-database\n", 0640);
  // The standalone database uses the same user and database name as the manager's, only in another
  // container.
  runner.On(
      {"docker", "exec", "qor-database", "pg_dump", "-U", "qor_user", "-d", "qor", "--no-owner", "--no-privileges"},
      Dump("-- standalone\n"));

  auto all = MakeRunner().Run(All(Want::IfAny));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->parts, (std::vector<std::string>{"config", "db"})) << "no bucket on this host: s3 left out";
  EXPECT_EQ(all->databases, (std::vector<std::string>{"qor-database"}));
  // Cuts the 7 characters of ".tar.gz" to get the top directory's name.
  std::string b = base::BaseName(all->archive).substr(0, base::BaseName(all->archive).size() - 7);
  EXPECT_EQ(Bash("tar -xzOf " + Q(all->archive) + " " + b + "/db/database-db.sql").out, "-- standalone\n");

  // The same missing bucket that was passed over above is an error once s3 is asked for by
  // Want::Yes.
  auto s3 = MakeRunner().Run({.s3 = Want::Yes});
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().message(),
            "backup s3: nenhum armazenamento S3/MinIO para backup neste host (stacks instalados: database)");
}

TEST_F(BackupTest, StandaloneObjectStoreIsCopiedFromItsContainer) {
  (void)base::RemoveAll(host.paths.Config + "/docker-compose-manager.yml");
  (void)base::RemoveAll(host.paths.Config + "/docker-compose-worker.yml");
  // Only the s3 stack is installed now, so its own container is used in place of manager-minio.
  PutFile(host.paths.Config + "/docker-compose-s3.yml", "name: qor-s3\n", 0640);
  runner.On({"docker", "exec", "-e", "QOR_S3_SECRET_KEY", "qor-s3", "sh", "-c"}, Ok());
  runner.On({"docker", "cp", "qor-s3:/tmp/s3-backup-t/."}, Objects());
  runner.On({"docker", "exec", "qor-s3", "rm", "-rf", "/tmp/s3-backup-t"}, Ok());
  auto res = MakeRunner().Run({.s3 = Want::Yes});
  ASSERT_TRUE(res) << res.error().message();
  std::string b = "qor-backup-" + Stamp();
  // Its objects go to s3-stack, apart from the manager's s3 directory, so a host with both keeps
  // them separate.
  EXPECT_TRUE(Has(Listing(res->archive), b + "/s3-stack/logo.png"));
  EXPECT_EQ(res->buckets, (std::vector<std::string>{"qor-s3"}));
}

TEST_F(BackupTest, SelectedPartWithNothingToBackUpIsAnError) {
  for (const char* f : {"docker-compose-manager.yml", "docker-compose-worker.yml"}) {
    (void)base::RemoveAll(host.paths.Config + "/" + f);
  }
  struct Case {
    BackupRequest req;
    const char* error;
  } cases[] = {
      {{.db = Want::Yes}, "backup db: nenhum banco de dados local para backup neste host (stacks instalados: nenhum)"},
      {{.s3 = Want::Yes},
       "backup s3: nenhum armazenamento S3/MinIO para backup neste host (stacks instalados: nenhum)"},
      {{.db = Want::IfAny, .s3 = Want::IfAny}, "nada para fazer backup neste host"},
  };
  for (const auto& c : cases) {
    auto res = MakeRunner().Run(c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
  }
  EXPECT_EQ(BackupDirListing(), "");
  EXPECT_TRUE(TmpIsEmpty());

  // The manager is installed again, but its database runs elsewhere and is not dumped. The message
  // names the stack, so the operator sees that it was found.
  host.cfg.Services.ManagerDB.Mode = "external";
  PutFile(host.paths.Config + "/docker-compose-manager.yml", "name: manager\n", 0640);
  auto ext = MakeRunner().Run({.db = Want::Yes});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().message(),
            "backup db: nenhum banco de dados local para backup neste host (stacks instalados: manager)");
}

TEST_F(BackupTest, OneStackSelectsItsRowsAndNamesTheArchive) {
  // The manager's dump is not registered because selecting the worker must not start it.
  runner.On(kWorkerDump, Dump("-- worker dump\n"));
  BackupRequest req = All(Want::IfAny);
  req.output_dir = host.tmp / "elsewhere";
  req.stacks = {"worker"};
  auto res = MakeRunner().Run(req);
  ASSERT_TRUE(res) << res.error().message();
  std::string b = "qor-backup_worker-" + Stamp();
  EXPECT_EQ(res->archive, host.tmp / "elsewhere/" + b + ".tar.gz");
  auto names = Listing(res->archive);
  // qor.yml is included whichever stack is chosen; the env-config directories are limited to the
  // selection.
  EXPECT_TRUE(Has(names, b + "/config/qor.yml"));
  EXPECT_TRUE(Has(names, b + "/env-config/worker-agent/config/.env"));
  EXPECT_FALSE(Has(names, b + "/env-config/manager"));
  EXPECT_TRUE(Has(names, b + "/db/worker-db.sql"));
  EXPECT_FALSE(Has(names, b + "/db/manager-db.sql"));
  EXPECT_FALSE(Has(names, b + "/s3"));
  // The worker has no bucket, so Want::IfAny drops s3 without an error.
  EXPECT_EQ(res->parts, (std::vector<std::string>{"config", "db"}));
}

TEST_F(BackupTest, EntriesLeftOutAreNamed) {
  ASSERT_EQ(::symlink("/etc/passwd", (host.zolt + "/manager/data/link").c_str()), 0);
  // Opening a pipe that has no writer would block, so the copy has to recognise it by its type and
  // not read it.
  ASSERT_EQ(::mkfifo((host.zolt + "/worker-agent/config/pipe").c_str(), 0600), 0);
  auto res = MakeRunner().Run({.config = Want::Yes});
  ASSERT_TRUE(res) << res.error().message();
  // Left-out entries do not fail the backup; they are reported in the order of the walk, manager
  // before worker-agent.
  ASSERT_EQ(res->skipped.size(), 2u);
  EXPECT_EQ(res->skipped[0].path, host.zolt + "/manager/data/link");
  EXPECT_EQ(res->skipped[0].why, "link simbolico");
  EXPECT_EQ(res->skipped[1].path, host.zolt + "/worker-agent/config/pipe");
  EXPECT_EQ(res->skipped[1].why, "pipe");
  EXPECT_NE(log.Text().find("entrada nao incluida no backup"), std::string::npos);
  // Everything after the left-out entries is still there.
  EXPECT_TRUE(Has(Listing(res->archive), "qor-backup-" + Stamp() + "/env-config/worker-agent/config/.env"));
}

// Runs `body` in a child process without the capabilities that let root
// read what its permission bits forbid; gives what the child wrote.
std::string WithoutDacOverride(const std::function<std::string()>& body) {
  // The pipe brings the child's text back. After fork the child works on copies, so nothing it
  // records in the fakes is seen by the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Process id 0 means the caller. Version 3 splits the capability sets into two 32-bit halves,
    // hence the array of two.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      // Both capabilities have numbers below 32, so they sit in the first half. Removing them from
      // the effective set is enough for permission checks.
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      (void)::syscall(SYS_capset, &hdr, data);
    }
    // The child then leaves through _exit, which runs neither destructors nor exit handlers, so it
    // does not clean up what the parent still uses.
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own writing end by now; otherwise read would never report the end of
  // the data.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting comes after reading, since a child with more text than the pipe holds would block
  // until someone reads it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(BackupTest, UnreadableEntryFailsTheBackup) {
  PutFile(host.zolt + "/manager/data/secret/key", "k");
  // Mode 0 stops an ordinary user but not root, hence the child without those capabilities. The
  // mode is put back right after the run so that the tree can be removed.
  ASSERT_EQ(::chmod((host.zolt + "/manager/data/secret").c_str(), 0), 0);
  std::string got = WithoutDacOverride([&] {
    auto res = MakeRunner().Run({.config = Want::Yes});
    // A successful run also gives a text, so a wrong success shows up in the comparison with its
    // archive path.
    return res ? std::string("ok ") + res->archive : res.error().message();
  });
  ::chmod((host.zolt + "/manager/data/secret").c_str(), 0700);
  // The message grows from the outside in: the part, the stack being copied, then the path and the
  // cause.
  EXPECT_EQ(got,
            "backup config: copiando config de manager: open " + host.zolt + "/manager/data/secret: permission denied");
  EXPECT_EQ(BackupDirListing(), "");
}

// A failed dump is named as the dump is (and as its restore names it:
// "restore worker-db"), whichever database it was.
TEST_F(BackupTest, DumpFailureEndsTheRunWithoutAnArchive) {
  // No other command is registered: after the first failed dump neither the worker's dump nor the
  // bucket is tried.
  runner.On(kManagerDump, testing::Failed(1, "pg_dump: error: connection refused\n"));
  ExpectFailureLeavingNothing("backup db: pg_dump manager-db: exit status 1: pg_dump: error: connection refused");
}

TEST_F(BackupTest, AFailedWorkerDumpIsNamedAsItsDump) {
  runner.On(kManagerDump, Dump("-- manager dump\n"));
  runner.On(kWorkerDump, testing::Failed(1, "pg_dump: error: connection refused\n"));
  // The name comes from the dump file worker-db.sql, not from the container, which is called
  // worker-agent-db.
  ExpectFailureLeavingNothing("backup db: pg_dump worker-db: exit status 1: pg_dump: error: connection refused");
}

TEST_F(BackupTest, MirrorFailureStopsBeforeTheCopy) {
  runner.On(kMirrorOut, testing::Failed(1, "", "mc: <ERROR> Unable to connect\n"));
  auto res = MakeRunner().Run({.s3 = Want::Yes});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "backup s3: mc mirror no container: mc: <ERROR> Unable to connect: exit status 1");
  // Just the mirror ran; neither docker cp nor the separate rm was started after it.
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(BackupTest, ExternalObjectStoreIsMirroredThroughAThrowAwayClient) {
  host.cfg.Services.ManagerMinio.Mode = "external";
  // The space in the address shows whether the value is quoted in the shell line.
  host.cfg.Services.ManagerMinio.Endpoint = "https://s3.example.test:9000/x y";
  runner.On({"docker", "run", "--rm", "-e", "QOR_S3_SECRET_KEY", "-v"}, [](const base::Command& c) {
    // argv[6] has the form "directory:/backup". Writing into the part before the colon does what
    // the container would do through its mount.
    std::string vol = c.argv[6];
    PutFile(vol.substr(0, vol.find(':')) + "/obj.txt", "remote object");
    return Ok();
  });
  auto res = MakeRunner().Run({.s3 = Want::Yes});
  ASSERT_TRUE(res) << res.error().message();
  const auto& run = runner.calls.at(0).argv;
  // Seven arguments up to the volume, four for the entry point and image, and the shell line. The
  // size is checked before the fixed positions are used.
  ASSERT_EQ(run.size(), 12u);
  EXPECT_TRUE(testing::EndsWith(run[6], "/s3:/backup")) << run[6];
  // Leaves out the last argument, the shell line, which is examined by content below.
  EXPECT_EQ(std::vector<std::string>(run.begin() + 7, run.end() - 1),
            (std::vector<std::string>{"--entrypoint", "sh", "minio/mc:latest", "-c"}));
  EXPECT_NE(run.back().find(" alias set 'remote' 'https://s3.example.test:9000/x y' 'qor-access' "), std::string::npos)
      << run.back();
  EXPECT_NE(run.back().find(" mirror 'remote/qor-bucket' /backup/;"), std::string::npos) << run.back();
  EXPECT_TRUE(Has(Listing(res->archive), "qor-backup-" + Stamp() + "/s3/obj.txt"));
}

// An archive as GNU tar writes it, holding the files of `parts` with a
// manifest that lists them.
void OldArchive(const std::string& dir, const std::string& name, const std::string& host, const std::string& created,
                const std::vector<std::string>& parts) {
  Manifest m;
  m.created = created;
  m.host = host;
  m.parts = parts;
  m.stacks = {"manager", "worker", "alert-report", "database", "s3"};
  // Cuts ".tar.gz", 7 characters, so the top directory matches the archive's name.
  std::string top = name.substr(0, name.size() - 7);
  // Writes a file and records its size and digest at once, so the manifest agrees with the
  // contents.
  auto put = [&](const std::string& rel, const std::string& content) {
    PutFile(dir + "/src/" + top + "/" + rel, content);
    m.files.push_back({rel, content.size(), base::FileSHA256(dir + "/src/" + top + "/" + rel).value()});
  };
  for (const auto& p : parts) {
    if (p == "config") put("config/qor.yml", "crypt:\n  key: old\n");
    if (p == "db") put("db/manager-db.sql", "rows");
  }
  PutFile(dir + "/src/" + top + "/manifest.json", ManifestJSON(m));
  // Removes the staging tree afterwards, so the next call starts empty and the directory listing
  // shows archives only.
  ASSERT_TRUE(Bash("tar -C " + Q(dir + "/src") + " -czf " + Q(dir + "/" + name) + " " + Q(top) + " && rm -rf " +
                   Q(dir + "/src"))
                  .ok());
}

TEST_F(BackupTest, KeepRemovesOnlyWhatNewerArchivesOfThisHostHold) {
  // The names' stamps are local time.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string dir = host.paths.Backup;
  // Five cases follow. The first archive holds only config, which the new one also has, so it may
  // go. The second has the last copy of db; the third belongs to another host; the fourth cannot
  // be read; the fifth is not a name that ArchiveKind knows.
  OldArchive(dir, "qor-backup-20250101-000000.tar.gz", "host-a", "2025-01-01T00:00:00Z", {"config"});
  OldArchive(dir, "qor-backup-20250102-000000.tar.gz", "host-a", "2025-01-02T00:00:00Z", {"config", "db"});
  OldArchive(dir, "qor-backup-20250103-000000.tar.gz", "host-b", "2025-01-03T00:00:00Z", {"config"});
  PutFile(dir + "/qor-backup-20250104-000000.tar.gz", "not an archive");
  PutFile(dir + "/qor-backup-pre-restore-20250105-000000.tar.gz", "safety copy");
  // Keeps one archive per part. The new one counts, but it holds config alone and so does not
  // replace the dump of 2 January.
  BackupRequest req{.config = Want::Yes, .keep = 1};
  auto res = MakeRunner().Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->removed, (std::vector<std::string>{dir + "/qor-backup-20250101-000000.tar.gz"}));
  EXPECT_EQ(BackupDirListing(),
            "qor-backup-20250102-000000.tar.gz\n"
            "qor-backup-20250103-000000.tar.gz\n"
            "qor-backup-20250104-000000.tar.gz\n"
            "qor-backup-" +
                Stamp() +
                ".tar.gz\n"
                "qor-backup-pre-restore-20250105-000000.tar.gz\n");
  std::string text = log.Text();
  // Removals are logged, and so is the reason for keeping the archive of host-b.
  EXPECT_NE(text.find("backup antigo removido"), std::string::npos) << text;
  EXPECT_NE(text.find("backup de outro host (host-b)"), std::string::npos) << text;
}

TEST_F(BackupTest, SignalDuringADumpLeavesNothingBehind) {
  // The received signal is kept in static state, so it is cleared before the test and again after
  // it to leave other tests unaffected.
  InterruptGuard::Reset();
  {
    // Must exist before the signal is sent: the default action of SIGTERM would end the test
    // process.
    InterruptGuard guard;
    // Leaves a partial dump, signals its own process and waits until the guard has seen it, so the
    // run continues with the signal already noted. 143 is 128 + 15, the usual status after
    // SIGTERM.
    runner.On(kManagerDump, [](const base::Command& c) {
      (void)base::WriteFile(c.stdout_path, "-- partial\n", 0600);
      ::kill(::getpid(), SIGTERM);
      while (InterruptGuard::Received() == 0) ::usleep(1000);
      return testing::Failed(143, "terminated");
    });
    auto res = MakeRunner().Run(All());
    ASSERT_FALSE(res);
    EXPECT_EQ(InterruptGuard::Received(), SIGTERM);
    EXPECT_EQ(InterruptGuard::Check().error().message(), "interrompido pelo sinal SIGTERM");
  }
  InterruptGuard::Reset();
  // The partial dump went with the work directory.
  EXPECT_TRUE(TmpIsEmpty());
  EXPECT_EQ(BackupDirListing(), "");
  EXPECT_EQ(runner.calls.size(), 1u) << "nothing starts after the signal";
}

// The kind is the part of the name before the stamp, with an optional counter after the stamp. The
// empty string marks names that do not fit: the safety copies before a restore, an unfinished
// ".part", a foreign prefix, a date of seven digits.
TEST(ArchiveKind, NamesOfThisToolOnly) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"qor-backup-20260217-120000.tar.gz", "qor-backup"},
               {"qor-backup-20260217-120000-3.tar.gz", "qor-backup"},
               {"qor-backup_worker-20260217-120000.tar.gz", "qor-backup_worker"},
               {"qor-backup-pre-restore-20260217-120000.tar.gz", ""},
               {"qor-backup-20260217-120000.tar.gz.part", ""},
               {"x-qor-backup-20260217-120000.tar.gz", ""},
               {"qor-backup-2026021-120000.tar.gz", ""}};
  for (const auto& c : cases) EXPECT_EQ(ArchiveKind(c.name), c.kind) << c.name;
}

// An empty selection means no restriction. Otherwise the name has to be equal, so neither
// different case nor a "qor-" prefix matches.
TEST(ShouldBackupStack, EmptyMeansAllAndNamesCompareExactly) {
  EXPECT_TRUE(shouldBackupStack({}, "manager"));
  EXPECT_TRUE(shouldBackupStack({"worker"}, "worker"));
  EXPECT_FALSE(shouldBackupStack({"worker"}, "Worker"));
  EXPECT_FALSE(shouldBackupStack({"qor-manager"}, "manager"));
}

}  // namespace
}  // namespace qor::backup

namespace qor::backup {
namespace {

// What operators and support staff look for in the log of a backup.
TEST_F(BackupTest, LogNamesEachDumpAndWhyTheObjectStoreWasSkipped) {
  // Without a handler for the manager, since the request below selects the worker alone.
  runner.On(kWorkerDump, Dump("-- worker dump\n"));
  auto res = MakeRunner().Run({.db = Want::IfAny, .s3 = Want::IfAny, .stacks = {"worker"}});
  ASSERT_TRUE(res) << res.error().message();
  std::string text = log.Text();
  // The log names the container that is dumped, while errors and files use worker-db.
  for (const char* line :
       {"backup worker-agent-db via pg_dump", "S3/MinIO nao se aplica aos stacks selecionados, pulando"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Which databases and object stores a host holds, by its installed stacks
// and where their services run: a standalone stack's always, another
// stack's only when local.
TEST(Sources, DatabasesAndBucketsByStackAndMode) {
  struct Case {
    std::vector<std::string> installed;
    // Applied to each service of the catalogue, so a case is either wholly local or wholly
    // external.
    bool local;
    std::vector<std::string> databases;  // stack container file
    std::vector<std::string> buckets;    // stack dir container
  };
  // In the external case the other stacks' databases disappear but the manager's bucket stays,
  // since it can be mirrored over the network. It has no container, so the expected text ends in a
  // space.
  const std::vector<Case> cases = {
      {{"database", "s3", "manager", "worker", "alert-report"},
       true,
       {"database qor-database database-db.sql", "manager manager-db manager-db.sql",
        "worker worker-agent-db worker-db.sql"},
       {"s3 s3-stack qor-s3", "manager s3 manager-minio"}},
      {{"database", "s3", "manager", "worker"},
       false,
       {"database qor-database database-db.sql"},
       {"s3 s3-stack qor-s3", "manager s3 "}},
      {{"alert-report"}, true, {}, {}},
      {{"worker"}, true, {"worker worker-agent-db worker-db.sql"}, {}},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::NewDefault();
    // The catalogue holds pointers to the members of Services, so a service added to it is covered
    // here without a change.
    for (const auto& e : config::kServiceCatalogue) {
      (cfg.Services.*e.field).Mode = c.local ? config::kModeLocal : config::kModeExternal;
    }
    std::vector<std::string> dbs, buckets;
    for (const auto& d : DatabaseSources(cfg, c.installed)) {
      dbs.push_back(d.stack + " " + d.container + " " + d.file);
      // Compares addresses: a source points into cfg instead of holding a copy, so cfg has to
      // outlive it. The standalone database shares the manager's settings.
      EXPECT_EQ(d.settings, d.stack == "worker" ? &cfg.Services.WorkerDB : &cfg.Services.ManagerDB);
    }
    for (const auto& b : BucketSources(cfg, c.installed)) buckets.push_back(b.stack + " " + b.dir + " " + b.container);
    EXPECT_EQ(dbs, c.databases) << base::Join(c.installed, ",");
    EXPECT_EQ(buckets, c.buckets) << base::Join(c.installed, ",");
  }
}

}  // namespace
}  // namespace qor::backup
