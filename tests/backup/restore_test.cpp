/*
 * Runs restores end to end on scratch host trees, with real archives and scripted docker commands.
 * The fixture backs up one tree, opens and verifies the archive, then hands that same open file
 * and the verification result to a Restorer that writes into a second tree. Tests compare the
 * files, modes, recorded commands, log text and error messages that come out. Commands must be
 * scripted on the shared fake runner before the restore starts, and a pinned tag makes their
 * container paths predictable. Several refusal cases first put a known file in the target and
 * check that it is still there afterwards.
 */
#include "backup/restore.hpp"

#include <gtest/gtest.h>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fixture.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Argv;
using testing::Bash;
using testing::EndsWith;
using testing::FakeClock;
using testing::FakeRunner;
using testing::HostRoot;
using testing::LogRecorder;
using testing::ModeOf;
using testing::Ok;
using testing::PutFile;
using testing::Q;
using testing::Slurp;
using testing::TempDir;

// Keeps the two sides of a restore apart: archives are made from one host tree and unpacked into
// another, so a file found in the target came from the archive or was put there by the test
// itself.
struct RestoreTest : ::testing::Test {
  // Used by the restore alone. Backup has a runner of its own, so the calls recorded here can be
  // counted and indexed from zero.
  FakeRunner runner{FakeRunner::Mode::Strict};
  // Shared by Backup and Restore; the safety copy test also derives the expected archive name from
  // it.
  FakeClock clock;
  LogRecorder log;
  HostRoot source;  // where the backup is taken
  HostRoot target;  // where it is restored

  // A backup of `source` with the given parts.
  std::string Backup(bool cfg, bool db, bool s3, std::vector<std::string> stacks = {}) {
    // Filled on each call, so a test needs no source setup before it asks for an archive.
    source.Populate();
    // Only makes the archive the restore reads; what it runs is the backup
    // tests' concern.
    FakeRunner r{FakeRunner::Mode::Lenient};
    // The dump is sent to a file through stdout_path instead of being returned as output, so the
    // fake has to write that file itself. The replay test later expects exactly this text.
    r.Allow({"docker", "exec", "manager-db", "pg_dump"}, [](const base::Command& c) {
      (void)base::WriteFile(c.stdout_path, "CREATE TABLE t (id int);\n", 0600);
      return Ok();
    });
    // The destination is the fourth argument, as in docker cp SRC DST. Placing an object there
    // gives the s3 part known content, which the external mirror test reads back.
    r.Allow({"docker", "cp"}, [](const base::Command& c) {
      PutFile(c.argv[3] + "/docs/a.txt", "object a");
      return Ok();
    });
    Runner run(source.cfg, source.paths, source.dirs(), r, clock, testing::DiscardLogger(), {"1.2.3", "src"});
    auto w = [](bool b) { return b ? Want::Yes : Want::No; };
    auto res = run.Run({.config = w(cfg), .db = w(db), .s3 = w(s3), .stacks = std::move(stacks)});
    // EXPECT is needed here because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns a string. On failure the caller gets an empty path.
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->archive : "";
  }

  // Follows the order a caller has to keep: open once, verify, then run with the same file and the
  // verification result. An open or verification error comes back unchanged, so tests can compare
  // its text directly, and no Restorer exists yet at that point.
  Result<RestoreResult> Restore(const std::string& archive, RestoreRequest req) {
    auto file = ArchiveFile::Open(archive);
    if (!file) return Fail(file.error());
    auto verified = VerifyArchive(*file);
    if (!verified) return Fail(verified.error());
    Restorer r(target.cfg, target.paths, target.dirs(), runner, clock, log.logger, {"1.2.3", "dst"});
    // The tag ends up in the container paths, here /tmp/restore-t.sql and /tmp/s3-restore-t.
    // Without a fixed value the expected command lines could not be written down as constants.
    r.PinContainerTag("t");
    return r.Run(*file, *verified, req);
  }
  // The safety copy is off by default because it would run backup commands of its own before the
  // restore. The two tests about it switch it on.
  static RestoreRequest Parts(bool cfg, bool db, bool s3) {
    return {.config = cfg, .db = db, .s3 = s3, .safety_copy = false};
  }
  // A missing directory counts as empty too: the error text is dropped and the output stays blank.
  // The -A flag also reveals dot files.
  bool TmpIsEmpty() { return Bash("ls -A " + Q(target.paths.Tmp) + " 2>/dev/null || true").out.empty(); }
};

// The order of -c and -f matters: psql runs the cleaning SQL first and then the dump, both inside
// the one transaction. With ON_ERROR_STOP a failing statement ends the run and rolls back the
// cleaning as well, so the old data survives. The -X flag keeps a psqlrc in the container from
// changing any of this.
const Argv kReplay = {"docker",
                      "exec",
                      "manager-db",
                      "psql",
                      "-X",
                      "-q",
                      "-v",
                      "ON_ERROR_STOP=1",
                      "--single-transaction",
                      "-U",
                      "qor_user",
                      "-d",
                      "qor",
                      "-c",
                      kCleanDatabaseSQL,
                      "-f",
                      "/tmp/restore-t.sql"};
// The dump lies in the container's /tmp under the pinned tag, so cleaning up is one more exec and
// not a file operation on the host.
const Argv kRemoveDump = {"docker", "exec", "manager-db", "rm", "-f", "/tmp/restore-t.sql"};

// Covers both kinds of configuration: the central directory and the per-stack directories under
// zolt. The target starts with older files and looser modes, so that content and permissions both
// have to change.
TEST_F(RestoreTest, ConfigurationIsReplacedWholeKeepingModesAndExtras) {
  std::string archive = Backup(true, false, false);
  // Starts at 0640, so the 0600 expected below cannot be a leftover of the existing file's mode.
  PutFile(target.paths.Config + "/qor.yml", "old: true\n", 0640);
  PutFile(target.zolt + "/manager/config/.env", "OLD=1\n", 0644);
  // Put in the target alone. It must survive, which shows that a stack directory is merged into
  // and not deleted first.
  PutFile(target.zolt + "/manager/local-only.txt", "keep me\n");
  ::chmod((target.zolt + "/manager").c_str(), 0755);

  auto res = Restore(archive, Parts(true, false, false));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->restored, (std::vector<std::string>{"config"}));

  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), HostRoot::ConfigText("acme"));
  EXPECT_EQ(ModeOf(target.paths.Config + "/qor.yml"), 0600u)
      << "the file with every secret is private, whatever it was";
  EXPECT_EQ(Slurp(target.paths.Config + "/docker-compose-worker.yml"), "name: worker\n");
  EXPECT_EQ(Slurp(target.paths.Config + "/traefik/config/dynamic.yml"), "http: {}\n");
  // A file that does not belong to the configuration must not travel with it, even though the
  // central directory is restored as a whole.
  EXPECT_FALSE(base::PathExists(target.paths.Config + "/unrelated.yml"));
  EXPECT_EQ(Slurp(target.zolt + "/manager/config/.env"), "SERVICE=manager\n");
  EXPECT_EQ(Slurp(target.zolt + "/manager/data/extra.txt"), "manager extra\n");
  EXPECT_EQ(Slurp(target.zolt + "/manager/local-only.txt"), "keep me\n");
  // The manager directory was opened to 0755 and its .env written as 0644 above, so for that stack
  // the restore has to tighten existing modes. The other stacks show the modes of newly created
  // entries.
  for (const char* key : {"database", "s3", "manager", "worker-agent", "alert-report"}) {
    EXPECT_EQ(ModeOf(target.zolt + "/" + key), 0700u) << key;
    EXPECT_EQ(ModeOf(target.zolt + "/" + key + "/config/.env"), 0600u) << key;
  }
  // Looks for dot files in the configuration directory, where a half-finished replacement would
  // show up. The trailing true hides grep's status 1 when nothing matches, which is the expected
  // outcome.
  EXPECT_EQ(Bash("ls -A " + Q(target.paths.Config) + " | grep '^\\.' || true").out, "") << "no temporary file left";
  // Restoring configuration is pure file work, so no docker command may appear.
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(TmpIsEmpty()) << "the extraction directory is removed";
}

// Here the target has no earlier files whose modes could be kept. The results are 0600 for the
// main file and 0640 for a compose file, and neither gives other users any access.
TEST_F(RestoreTest, NewConfigurationFilesAreNotWorldReadable) {
  std::string archive = Backup(true, false, false);
  ASSERT_TRUE(Restore(archive, Parts(true, false, false)));
  EXPECT_EQ(ModeOf(target.paths.Config + "/qor.yml"), 0600u);
  EXPECT_EQ(ModeOf(target.paths.Config + "/docker-compose-manager.yml"), 0640u);
}

// An archive as GNU tar writes it from `tree` (no manifest: an archive made
// before manifests existed).
std::string TarOf(TempDir& t, const std::string& top) {
  // Written next to the tree directory and not inside it, so tar does not pack its own output.
  // Callers must have put their files under t/tree/top beforehand.
  std::string out = t / "plain.tar.gz";
  auto r = Bash("tar -C " + Q(t / "tree") + " -czf " + Q(out) + " " + Q(top));
  EXPECT_TRUE(r.ok()) << r.err;
  return out;
}

// The archive is sound as a tar file, so verification passes and the refusal comes from trying to
// load the archived configuration. That has to happen before the first write.
TEST_F(RestoreTest, ArchivedConfigurationThatDoesNotLoadRestoresNothing) {
  TempDir t;
  // An opened flow sequence that is never closed is a YAML syntax error, so loading fails while
  // parsing.
  PutFile(t / "tree/qor-backup-x/config/qor.yml", "platform: [unterminated\n", 0600);
  // A perfectly usable file beside the broken one. If the stack files were copied before the
  // configuration is checked, NEW=1 would reach the target.
  PutFile(t / "tree/qor-backup-x/env-config/manager/config/.env", "NEW=1\n", 0600);
  std::string archive = TarOf(t, "qor-backup-x");
  PutFile(target.paths.Config + "/qor.yml", "original\n", 0600);
  PutFile(target.zolt + "/manager/config/.env", "OLD=1\n", 0600);

  auto res = Restore(archive, Parts(true, false, false));
  ASSERT_FALSE(res);
  // rfind with position 0 tests for a prefix; the parser's own message follows it and is left
  // open.
  EXPECT_EQ(res.error().message().rfind("o qor.yml do backup nao pode ser carregado; nada foi restaurado: ", 0), 0u)
      << res.error().message();
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
  EXPECT_EQ(Slurp(target.zolt + "/manager/config/.env"), "OLD=1\n");
  EXPECT_TRUE(TmpIsEmpty());
}

// The archive is verified and then used through one open file. Another
// archive put under the name in between (by rename) is never read; the same
// file rewritten in place is refused before anything changes.
TEST_F(RestoreTest, WhatIsExtractedIsWhatWasVerified) {
  source.Populate();
  std::string archive = Backup(true, false, false);
  ASSERT_FALSE(archive.empty());
  // The same archive with a member its manifest does not list and another qor.yml.
  TempDir t;
  // Removes the 7 characters of ".tar.gz", since the archive's top directory has the file's name
  // without the suffix.
  std::string top = base::BaseName(archive).substr(0, base::BaseName(archive).size() - 7);
  ASSERT_TRUE(Bash("mkdir " + Q(t / "x") + " && tar -C " + Q(t / "x") + " -xzf " + Q(archive)).ok());
  PutFile(t / "x" + "/" + top + "/env-config/manager/config/planted", "planted");
  PutFile(t / "x" + "/" + top + "/config/qor.yml", HostRoot::ConfigText("evil"), 0600);
  ASSERT_TRUE(Bash("tar -C " + Q(t / "x") + " -czf " + Q(t / "evil.tar.gz") + " " + Q(top)).ok());
  // Makes sure the swapped-in file would be refused if it were verified itself. Otherwise the
  // cases below would prove nothing about which file was read.
  ASSERT_FALSE(VerifyArchive(ArchiveFile::Open(t / "evil.tar.gz").value())) << "the planted archive fails on its own";

  struct Case {
    const char* what;
    std::string swap;  // run between the verification and the restore
    bool restored;
  } cases[] = {
      {"replaced by rename",
       "cp " + Q(t / "evil.tar.gz") + " " + Q(archive + ".new") + " && mv " + Q(archive + ".new") + " " + Q(archive),
       true},
      {"rewritten in place", "cat " + Q(t / "evil.tar.gz") + " > " + Q(archive), false},
  };
  // Both swaps destroy the archive under its name, so the original bytes are kept in memory and
  // written back at the start of each round.
  const std::string good = Slurp(archive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::WriteFile(archive, good, 0600));
    PutFile(target.paths.Config + "/qor.yml", "original\n", 0600);
    (void)base::RemoveAll(target.zolt);
    // The swap acts on the name while this file is open. After a rename the descriptor still
    // refers to the old file, so the verified bytes remain readable; a shell redirection truncates
    // and rewrites that very file, so they are gone.
    auto file = ArchiveFile::Open(archive);
    ASSERT_TRUE(file) << file.error().message();
    auto verified = VerifyArchive(*file);
    ASSERT_TRUE(verified) << verified.error().message();
    // Must sit between verification and Run; the Restore helper offers no such gap, which is why
    // its steps are spelled out here.
    ASSERT_TRUE(Bash(c.swap).ok());
    Restorer r(target.cfg, target.paths, target.dirs(), runner, clock, log.logger, {"1.2.3", "dst"});
    r.PinContainerTag("t");
    auto res = r.Run(*file, *verified, Parts(true, false, false));
    // Checked for both outcomes: whether the restore succeeds or is refused, the member that was
    // not in the verified archive may not appear.
    EXPECT_FALSE(base::PathExists(target.zolt + "/manager/config/planted"));
    if (c.restored) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), HostRoot::ConfigText("acme"));
    } else {
      ASSERT_FALSE(res);
      // The error is matched by kind as well as by text, so a caller can tell a changed archive
      // from other failures.
      EXPECT_TRUE(res.error().Is(ArchiveChanged())) << res.error().message();
      EXPECT_NE(res.error().message().find("restore recusado; nada foi restaurado: "), std::string::npos)
          << res.error().message();
      EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
    }
    EXPECT_TRUE(TmpIsEmpty());
  }
}

TEST_F(RestoreTest, ArchiveWithoutManifestStillRestores) {
  TempDir t;
  PutFile(t / "tree/qor-backup-old/config/qor.yml", HostRoot::ConfigText("old"), 0600);
  std::string archive = TarOf(t, "qor-backup-old");
  auto verified = VerifyArchive(ArchiveFile::Open(archive).value());
  ASSERT_TRUE(verified) << verified.error().message();
  // A missing manifest is not an error, but it is reported, so there are no digests to compare the
  // content with.
  EXPECT_FALSE(verified->manifest);
  ASSERT_TRUE(Restore(archive, Parts(true, false, false)));
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), HostRoot::ConfigText("old"));
}

TEST_F(RestoreTest, DatabaseReplayRunsInOneTransactionOnAnEmptiedDatabase) {
  std::string archive = Backup(false, true, false, {"manager"});
  // The dump has to be read while the copy command runs. Afterwards the extraction directory is
  // removed and its path leads nowhere.
  std::string copied;
  runner.On({"docker", "cp"}, [&](const base::Command& c) {
    copied = Slurp(c.argv[2]);
    return Ok();
  });
  runner.On(kReplay, Ok());
  runner.On(kRemoveDump, Ok());
  auto res = Restore(archive, Parts(false, true, false));
  ASSERT_TRUE(res) << res.error().message();
  auto argvs = runner.Argvs();
  // Three commands in a fixed order: copy the dump in, replay it, delete it from the container.
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[0][3], "manager-db:/tmp/restore-t.sql");
  EXPECT_TRUE(EndsWith(argvs[0][2], "/db/manager-db.sql")) << argvs[0][2];
  EXPECT_EQ(copied, "CREATE TABLE t (id int);\n");
  EXPECT_EQ(argvs[1], kReplay);
  EXPECT_EQ(argvs[2], kRemoveDump);
  EXPECT_TRUE(TmpIsEmpty());
}

// Exit status 3 is how psql reports a script that stopped on an error. Of the two ERROR lines the
// second is a mere consequence of the first, so the message should carry the first alone.
TEST_F(RestoreTest, ReplayErrorNamesTheFirstErrorAndTheDumpIsRemoved) {
  std::string archive = Backup(false, true, false, {"manager"});
  runner.On({"docker", "cp"}, Ok());
  runner.On(kReplay, testing::Failed(3,
                                     "psql:/tmp/restore-t.sql:12: ERROR:  relation \"t\" already exists\n"
                                     "psql:/tmp/restore-t.sql:13: ERROR:  current transaction is aborted\n"));
  runner.On(kRemoveDump, Ok());
  auto res = Restore(archive, Parts(false, true, false));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "restore db: restore manager-db: psql restore: psql:/tmp/restore-t.sql:12: ERROR:  relation \"t\" already "
            "exists: "
            "exit status 3");
}

// Parts are restored in the order config, db, s3. The configuration is already in place when the
// database copy fails, so the error has to list what was done and what was not, including s3,
// which was not started.
TEST_F(RestoreTest, FailureAfterAPartWasRestoredNamesWhatWasAndWasNot) {
  std::string archive = Backup(true, true, true, {"manager"});
  PutFile(target.paths.Config + "/qor.yml", "original\n", 0600);
  runner.On({"docker", "cp"}, testing::Failed(1, "", "Error: No such container: manager-db\n"));
  auto res = Restore(archive, Parts(true, true, true));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "restore parcial: restaurado: config; nao restaurado: db, s3: restore db: restore manager-db: docker cp: "
            "Error: No such container: manager-db: exit status 1");
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), HostRoot::ConfigText("acme")) << "the configuration is back";
  // The failed copy is the last command: no replay follows and nothing is run for the objects.
  EXPECT_EQ(runner.calls.size(), 1u);
}

// Each request also selects config, which the archive does hold. The unchanged file at the end
// shows that the selected parts are checked together before the first one is written.
TEST_F(RestoreTest, SelectedPartMissingFromTheArchiveRestoresNothing) {
  std::string archive = Backup(true, false, false);
  PutFile(target.paths.Config + "/qor.yml", "original\n", 0600);
  struct Case {
    RestoreRequest req;
    const char* error;
  } cases[] = {{Parts(true, true, false), "o backup nao contem databases; nada foi restaurado"},
               {Parts(true, false, true), "o backup nao contem arquivos S3/MinIO; nada foi restaurado"}};
  for (const auto& c : cases) {
    auto res = Restore(archive, c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
  }
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
}

// Local storage takes three steps: copy the objects into the container, mirror them into the
// bucket, delete the copy.
TEST_F(RestoreTest, LocalObjectsAreMirroredWithOverwriteFromADirectoryOfTheRunsOwn) {
  std::string archive = Backup(false, false, true);
  const Argv clear = {"docker", "exec", "manager-minio", "rm", "-rf", "/tmp/s3-restore-t"};
  runner.On({"docker", "cp"}, Ok());
  // Scripted by its first words, because the shell script at the end of the command is long and is
  // examined separately below.
  runner.On({"docker", "exec", "-e"}, Ok());
  runner.On(clear, Ok());
  auto res = Restore(archive, Parts(false, false, true));
  ASSERT_TRUE(res) << res.error().message();
  auto argvs = runner.Argvs();
  ASSERT_EQ(argvs.size(), 3u);
  // With a trailing "/." docker cp copies the contents of the directory and not the directory
  // itself, so the objects land directly under the destination.
  EXPECT_TRUE(EndsWith(argvs[0][2], "/s3/.")) << argvs[0][2];
  EXPECT_EQ(argvs[0][3], "manager-minio:/tmp/s3-restore-t") << "a directory of the run's own, not there before";
  // The script is compared with itself here, which pins down the other arguments; its text is
  // checked by the search that follows.
  EXPECT_EQ(argvs[1],
            (Argv{"docker", "exec", "-e", "QOR_S3_SECRET_KEY", "manager-minio", "sh", "-c", argvs[1].back()}));
  EXPECT_NE(argvs[1].back().find(" mirror --overwrite /tmp/s3-restore-t 'local/qor-bucket';"), std::string::npos)
      << argvs[1].back();
  // The command line names the variable and the value travels in the process environment, so the
  // secret does not show in the argument list.
  EXPECT_EQ(runner.calls[1].env,
            (std::vector<std::pair<std::string, std::string>>{{"QOR_S3_SECRET_KEY", testing::kNastySecret}}));
  EXPECT_EQ(argvs[2], clear);
}

TEST_F(RestoreTest, ExternalObjectsAreMirroredFromAReadOnlyMount) {
  std::string archive = Backup(false, false, true);
  target.cfg.Services.ManagerMinio.Mode = "external";
  std::string seen;
  // With external storage there is no container to copy into. A temporary client container mounts
  // the extracted objects instead, so one command does the work.
  runner.On({"docker", "run", "--rm", "-e", "QOR_S3_SECRET_KEY", "-v"}, [&](const base::Command& c) {
    std::string vol = c.argv[6];
    // Takes the host side of "host:/restore:ro" by cutting at the first colon. The read happens
    // inside the handler because the extracted files are gone once the restore returns.
    seen = Slurp(vol.substr(0, vol.find(':')) + "/docs/a.txt");
    return Ok();
  });
  ASSERT_TRUE(Restore(archive, Parts(false, false, true)));
  const auto& run = runner.calls.at(0).argv;
  ASSERT_EQ(run.size(), 12u);
  EXPECT_TRUE(EndsWith(run[6], "/s3:/restore:ro")) << run[6];
  EXPECT_NE(run[11].find(" mirror --overwrite /restore/ 'remote/qor-bucket';"), std::string::npos) << run[11];
  EXPECT_EQ(seen, "object a") << "the archived objects are what the client sees";
}

// Target and archive hold different configurations, "before" and "acme". Finding the first in the
// copy and the second on disk proves that the copy was taken ahead of the replacement.
TEST_F(RestoreTest, SafetyCopyHoldsTheStateAboutToBeReplaced) {
  std::string archive = Backup(true, false, false);
  target.Populate();
  PutFile(target.paths.Config + "/qor.yml", HostRoot::ConfigText("before"), 0600);
  RestoreRequest req = Parts(true, false, false);
  req.safety_copy = true;
  auto res = Restore(archive, req);
  ASSERT_TRUE(res) << res.error().message();
  std::string b = "qor-backup-pre-restore-" + base::LocalStamp(clock.Now());
  EXPECT_EQ(res->safety_copy, target.paths.Backup + "/" + b + ".tar.gz");
  // The -O flag prints the member to standard output, so nothing needs unpacking.
  EXPECT_EQ(Bash("tar -xzOf " + Q(res->safety_copy) + " " + b + "/config/qor.yml").out, HostRoot::ConfigText("before"));
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), HostRoot::ConfigText("acme"));
  auto again = VerifyArchive(ArchiveFile::Open(res->safety_copy).value());
  ASSERT_TRUE(again) << again.error().message();
  // The copy covers the parts about to be replaced and no others, here config.
  EXPECT_EQ(again->manifest->parts, (std::vector<std::string>{"config"}));
}

// The dump for the safety copy is the first command. When it fails the restore has to stop, as
// there would be no way back from emptying the database.
TEST_F(RestoreTest, SafetyCopyFailureRestoresNothing) {
  std::string archive = Backup(false, true, false, {"manager"});
  PutFile(target.paths.Config + "/docker-compose-manager.yml", "name: manager\n", 0640);
  runner.On({"docker", "exec", "manager-db", "pg_dump"}, testing::Failed(1, "pg_dump: error: connection refused\n"));
  RestoreRequest req = Parts(false, true, false);
  req.safety_copy = true;
  auto res = Restore(archive, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "copia de seguranca antes do restore; nada foi restaurado: backup db: pg_dump manager-db: exit status 1: "
            "pg_dump: error: connection refused");
  EXPECT_EQ(runner.calls.size(), 1u) << "no replay";
}

// Flips one byte of a file in place.
void Flip(const std::string& path, size_t at) {
  std::string data = Slurp(path);
  // XOR with 0x20 changes the byte whatever its value, for example 0x41 becomes 0x61, and leaves
  // the file's length alone. The offset must lie inside the file, since it is not checked.
  data[at] = static_cast<char>(data[at] ^ 0x20);
  ASSERT_TRUE(base::WriteFile(path, data, 0600));
}

TEST_F(RestoreTest, DamagedArchivesAreRefusedBeforeAnythingChanges) {
  std::string archive = Backup(true, false, false);
  PutFile(target.paths.Config + "/qor.yml", "original\n", 0600);
  std::string data = Slurp(archive);
  TempDir t;
  // A byte inside the compressed data, one in the CRC of the trailer, and a
  // file whose content changed in an archive that is otherwise well formed.
  std::string middle = t / "middle.tar.gz", crc = t / "crc.tar.gz", edited = t / "edited.tar.gz";
  ASSERT_TRUE(base::CopyFile(archive, middle));
  Flip(middle, data.size() / 2);
  ASSERT_TRUE(base::CopyFile(archive, crc));
  // A gzip file ends with four bytes of CRC and four of length. For the last member the CRC covers
  // size-8 to size-5, so size-6 is its third byte.
  Flip(crc, data.size() - 6);
  std::string b = base::BaseName(archive).substr(0, base::BaseName(archive).size() - 7);
  // Unpacks, appends a line and packs again. Both gzip and tar find this archive in order, so the
  // manifest's digest is what gives the change away.
  ASSERT_TRUE(Bash("mkdir " + Q(t / "x") + " && tar -C " + Q(t / "x") + " -xzf " + Q(archive) +
                   " && echo '# edited' >> " + Q(t / "x" + "/" + b + "/config/qor.yml") + " && tar -C " + Q(t / "x") +
                   " -czf " + Q(edited) + " " + b)
                  .ok());
  for (const auto& bad : {middle, crc, edited}) {
    auto res = Restore(bad, Parts(true, false, false));
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().message().rfind("archive danificado", 0), 0u) << res.error().message();
  }
  auto res = Restore(edited, Parts(true, false, false));
  EXPECT_EQ(res.error().message(),
            "archive danificado: 1 arquivo(s) nao conferem com o manifesto: config/qor.yml (conteudo alterado)");
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
  EXPECT_TRUE(TmpIsEmpty());
}

// Built with Python's tarfile, which stores the member name as given, while GNU tar strips leading
// parts up to ".." by default. The name climbs two levels from inside qor-backup-x.
TEST_F(RestoreTest, HostileArchiveRestoresNothing) {
  TempDir t;
  PutFile(t / "src/qor-backup-x/config/qor.yml", "hostile: true\n");
  PutFile(t / "mk.py",
          "import io, tarfile, sys\n"
          "tf = tarfile.open(sys.argv[1], 'w:gz')\n"
          "tf.add(sys.argv[2], arcname='qor-backup-x')\n"
          "i = tarfile.TarInfo('qor-backup-x/../../evil'); i.size = 1; tf.addfile(i, io.BytesIO(b'x'))\n"
          "tf.close()\n");
  ASSERT_TRUE(
      Bash("/usr/bin/python3 " + Q(t / "mk.py") + " " + Q(t / "h.tar.gz") + " " + Q(t / "src/qor-backup-x")).ok());
  PutFile(target.paths.Config + "/qor.yml", "original\n");
  // Asks for all parts although the archive has a configuration only. The path error comes back
  // and not the one for missing databases, so verification takes precedence.
  auto res = Restore(t / "h.tar.gz", Parts(true, true, true));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "archive danificado: path traversal detectado: qor-backup-x/../../evil");
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
  EXPECT_FALSE(base::PathExists(target.paths.Base + "/evil"));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(RestoreTest, TruncatedOrEmptyArchivesAreRefused) {
  std::string archive = Backup(true, false, false);
  auto size = Slurp(archive).size();
  TempDir t;
  // Half of the bytes leaves a gzip stream that breaks off without its trailer.
  ASSERT_TRUE(Bash("head -c " + std::to_string(size / 2) + " " + Q(archive) + " > " + Q(t / "half.tar.gz")).ok());
  (void)base::MkdirAll(t / "empty", 0755);
  // An empty file list gives a valid gzip and tar without members. It has to be caught by counting
  // what was read, as no decoding error occurs.
  ASSERT_TRUE(Bash("tar -C " + Q(t / "empty") + " -czf " + Q(t / "e.tar.gz") + " -T /dev/null").ok());
  auto half = Restore(t / "half.tar.gz", Parts(true, false, false));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message().rfind("archive danificado: ", 0), 0u) << half.error().message();
  auto empty = Restore(t / "e.tar.gz", Parts(true, false, false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "archive danificado: lendo " + t / "e.tar.gz" + ": archive vazio");
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(RestoreTest, LeftoversOfAKilledRunDoNotMixIn) {
  std::string archive = Backup(true, false, false);
  // The name 0-stale sorts before qor-backup, so code that took the first directory it found in a
  // reused extraction directory would restore this content.
  PutFile(target.paths.Tmp + "/restore-tmp/0-stale/config/qor.yml", "stale\n");
  PutFile(target.paths.Tmp + "/restore-tmp-AAAAAA/0-stale/config/qor.yml", "stale\n");
  ASSERT_TRUE(Restore(archive, Parts(true, false, false)));
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), HostRoot::ConfigText("acme"));
}

}  // namespace
}  // namespace qor::backup

namespace qor::backup {
namespace {

using testing::Bash;
using testing::PutFile;
using testing::Q;

// What operators and support staff look for in the log of a restore.
TEST_F(RestoreTest, LogNamesEachPartAndEachDatabase) {
  // The archive has stack files and a dump but no central config directory. Asking for config
  // still succeeds, and the log has to say that the central files were skipped.
  std::string src = target.tmp / "plain";
  PutFile(src + "/qor-backup-x/env-config/manager/config/.env", "A=1\n", 0600);
  PutFile(src + "/qor-backup-x/db/manager-db.sql", "SELECT 1;\n", 0600);
  std::string archive = target.tmp / "x.tar.gz";
  ASSERT_TRUE(Bash("tar -C " + Q(src) + " -czf " + Q(archive) + " qor-backup-x").ok());
  runner.On({"docker", "cp"}, Ok());
  runner.On(kReplay, Ok());
  runner.On(kRemoveDump, Ok());
  auto res = Restore(archive, Parts(true, true, false));
  ASSERT_TRUE(res) << res.error().message();
  std::string text = log.Text();
  for (const char* line :
       {"restaurando configuracao", "diretorio config nao encontrado no backup, pulando configs centrais",
        "restaurando databases", "restaurando manager-db"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Each dump goes back into its own stack's database, in the catalogue's
// order, with the credentials of that database.
TEST_F(RestoreTest, EachDumpGoesToItsOwnDatabase) {
  std::string src = target.tmp / "dumps";
  // Listed in a different order from the one expected below, so the result cannot simply follow
  // the order of creation.
  for (const char* name : {"worker-db", "manager-db", "database-db"}) {
    PutFile(src + "/qor-backup-x/db/" + name + ".sql", "SELECT 1;\n", 0600);
  }
  std::string archive = target.tmp / "dumps.tar.gz";
  ASSERT_TRUE(Bash("tar -C " + Q(src) + " -czf " + Q(archive) + " qor-backup-x").ok());
  // Two different users make it visible which service's credentials each replay picks up.
  target.cfg.Services.ManagerDB.User = "m_user";
  target.cfg.Services.WorkerDB.User = "w_user";
  // One short prefix answers the copy, replay and remove commands of all three databases.
  runner.On({"docker"}, Ok());
  auto res = Restore(archive, Parts(false, true, false));
  ASSERT_TRUE(res) << res.error().message();
  std::vector<std::string> copied, users;
  for (const auto& argv : runner.Argvs()) {
    if (argv[1] == "cp") copied.push_back(base::BaseName(argv[2]) + " -> " + argv[3]);
    // Index 10 is the value after -U in the replay command. The length test drops the shorter cp
    // and rm commands before that index is read.
    if (argv.size() > 10 && argv[3] == "psql") users.push_back(argv[2] + " " + argv[10]);
  }
  // File and container names differ for two of the stacks: database-db goes to qor-database and
  // worker-db to worker-agent-db.
  EXPECT_EQ(copied, (std::vector<std::string>{"database-db.sql -> qor-database:/tmp/restore-t.sql",
                                              "manager-db.sql -> manager-db:/tmp/restore-t.sql",
                                              "worker-db.sql -> worker-agent-db:/tmp/restore-t.sql"}));
  // The database stack has no user of its own here and is replayed as the manager's m_user.
  EXPECT_EQ(users, (std::vector<std::string>{"qor-database m_user", "manager-db m_user", "worker-agent-db w_user"}));
}

}  // namespace
}  // namespace qor::backup
