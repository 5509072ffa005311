#include "backup/restore.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "backup/archive.hpp"
#include "backup/backup.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fixture.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Bash;
using testing::EndsWith;
using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeTerminal;
using testing::HostRoot;
using testing::ModeOf;
using testing::Ok;
using testing::PutFile;
using testing::Q;
using testing::SeamScope;
using testing::Slurp;
using testing::TempDir;

// Keeps the log records of one test.
struct LogCapture {
  std::vector<std::string> lines;
  std::mutex mu;
  LogCapture() {
    log::SetDefault(std::make_shared<log::Logger>(log::Level::Debug, [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    }));
  }
  ~LogCapture() { log::SetDefault(std::make_shared<log::Logger>()); }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

struct RestoreTest : ::testing::Test {
  FakeRunner runner;
  FakeTerminal term;
  FakeClock clock;
  SeamScope scope{&runner, &term, &clock};
  LogCapture logs;
  HostRoot source;  // where the backup is taken
  HostRoot target;  // where it is restored

  // A backup of `source` with the given parts.
  std::string Backup(bool cfg, bool db, bool s3, std::vector<std::string> stacks = {}) {
    source.Populate();
    FakeRunner r;
    r.On({"docker", "exec", "manager-db", "pg_dump"}, [](const base::Command& c) {
      (void)base::WriteFile(c.stdout_path, "CREATE TABLE t (id int);\n", 0600);
      return Ok();
    });
    r.On({"docker", "cp"}, [](const base::Command& c) {
      PutFile(c.argv[3] + "/docs/a.txt", "object a");
      return Ok();
    });
    Runner run(source.cfg, source.paths, source.dirs(), &r);
    auto archive = run.Run(cfg, db, s3, "", stacks);
    EXPECT_TRUE(archive) << archive.error().message();
    return archive.value_or("");
  }

  Restorer MakeRestorer() { return Restorer(target.cfg, target.paths, target.dirs(), &runner); }
  bool TmpIsEmpty() { return Bash("ls -A " + Q(target.paths.Tmp)).out.empty(); }
};

TEST_F(RestoreTest, ConfigurationComesBackOverwritingAndTighteningButKeepingExtras) {
  std::string archive = Backup(true, false, false);
  PutFile(target.paths.Config + "/qor.yml", "old: true\n", 0640);
  PutFile(target.zolt + "/manager/config/.env", "OLD=1\n", 0644);
  PutFile(target.zolt + "/manager/local-only.txt", "keep me\n");
  ::chmod((target.zolt + "/manager").c_str(), 0755);

  auto r = MakeRestorer();
  auto st = r.Run(archive, true, false, false);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "version: \"1\"\n");
  EXPECT_EQ(ModeOf(target.paths.Config + "/qor.yml"), 0640) << "an existing file keeps its mode";
  EXPECT_EQ(Slurp(target.paths.Config + "/docker-compose-worker.yml"), "name: worker\n");
  EXPECT_EQ(Slurp(target.paths.Config + "/traefik/config/dynamic.yml"), "http: {}\n");
  EXPECT_FALSE(base::PathExists(target.paths.Config + "/unrelated.yml"));
  EXPECT_EQ(Slurp(target.zolt + "/manager/config/.env"), "SERVICE=manager\n");
  EXPECT_EQ(Slurp(target.zolt + "/manager/data/extra.txt"), "manager extra\n");
  EXPECT_EQ(Slurp(target.zolt + "/manager/local-only.txt"), "keep me\n");
  for (const char* key : {"database", "s3", "manager", "worker-agent", "alert-report"}) {
    EXPECT_EQ(ModeOf(target.zolt + "/" + key), 0700) << key;
    EXPECT_EQ(ModeOf(target.zolt + "/" + key + "/config/.env"), 0600) << key;
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(logs.Has("msg=\"qor.yml restaurado\""));
  EXPECT_TRUE(TmpIsEmpty()) << "the extraction directory is removed";
}

TEST_F(RestoreTest, NewConfigurationFilesAreNotWorldReadable) {
  std::string archive = Backup(true, false, false);
  auto r = MakeRestorer();
  ASSERT_TRUE(r.Run(archive, true, false, false));
  EXPECT_EQ(ModeOf(target.paths.Config + "/qor.yml"), 0600);
  EXPECT_EQ(ModeOf(target.paths.Config + "/docker-compose-manager.yml"), 0640);
}

TEST_F(RestoreTest, OneStackArchiveWritesOnlyItsDirectoryButAllCentralFiles) {
  std::string archive = Backup(true, false, false, {"worker"});
  auto r = MakeRestorer();
  ASSERT_TRUE(r.Run(archive, true, false, false));
  EXPECT_TRUE(base::PathExists(target.zolt + "/worker-agent/config/.env"));
  EXPECT_FALSE(base::PathExists(target.zolt + "/manager"));
  EXPECT_TRUE(base::PathExists(target.paths.Config + "/docker-compose-manager.yml"));
  EXPECT_TRUE(base::PathExists(target.paths.Config + "/traefik/traefik.yml"));
}

TEST_F(RestoreTest, DatabaseOnlyArchiveRestoredWithEverythingFailsAtTheMissingObjects) {
  std::string archive = Backup(false, true, false, {"manager"});
  auto r = MakeRestorer();
  auto st = r.Run(archive, true, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restore s3: diretorio s3 nao encontrado no backup");
  EXPECT_TRUE(logs.Has("diretorio config nao encontrado no backup, pulando configs centrais"));
  EXPECT_TRUE(logs.Has("sem env-config no backup (backup anterior ao Phase 4), pulando"));
  auto lines = runner.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("docker cp ", 0), 0u);
  EXPECT_TRUE(EndsWith(lines[0], "/db/manager-db.sql manager-db:/tmp/restore.sql")) << lines[0];
  EXPECT_EQ(lines[1], "docker exec manager-db psql -U qor_user -d qor -f /tmp/restore.sql");
  EXPECT_EQ(runner.calls[1].out, base::Sink::Discard);
  EXPECT_EQ(lines[2], "docker exec manager-db rm /tmp/restore.sql");
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(RestoreTest, PsqlFailureIsReportedAndTheDumpStaysInTheContainer) {
  std::string archive = Backup(false, true, false);
  runner.On({"docker", "exec", "manager-db", "psql"}, testing::Failed(2, "psql: error: connection refused\n"));
  auto r = MakeRestorer();
  auto st = r.Run(archive, false, true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "restore db: restore manager-db: psql restore: psql: error: connection refused: exit status 2");
  EXPECT_EQ(runner.calls.size(), 2u) << "no clean-up after a failed replay";
}

TEST_F(RestoreTest, StatementErrorsThatPsqlToleratesAreLogged) {
  std::string archive = Backup(false, true, false, {"manager"});
  base::ProcessOutput partial = Ok();
  partial.err = "psql:/tmp/restore.sql:1: ERROR:  relation \"t\" already exists\n";
  runner.On({"docker", "exec", "manager-db", "psql"}, partial);
  auto r = MakeRestorer();
  ASSERT_TRUE(r.Run(archive, false, true, false));
  EXPECT_TRUE(logs.Has("level=WARN msg=\"psql reportou erros durante o restore\""));
  EXPECT_TRUE(logs.Has("already exists"));
}

TEST_F(RestoreTest, MissingDatabaseDirectoryIsAnError) {
  std::string archive = Backup(true, false, false);
  auto r = MakeRestorer();
  auto st = r.Run(archive, false, true, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restore db: diretorio db nao encontrado no backup");
}

TEST_F(RestoreTest, LocalObjectsAreMirroredWithOverwriteFromAClearedDirectory) {
  std::string archive = Backup(false, false, true);
  auto r = MakeRestorer();
  ASSERT_TRUE(r.Run(archive, false, false, true));
  auto lines = runner.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "docker exec manager-minio rm -rf /tmp/s3-restore");
  EXPECT_EQ(lines[1].rfind("docker cp ", 0), 0u);
  EXPECT_TRUE(EndsWith(lines[1], "/s3/. manager-minio:/tmp/s3-restore")) << lines[1];
  const auto& mc = runner.calls[2];
  EXPECT_EQ(mc.argv, (std::vector<std::string>{
                         "docker", "exec", "-e", "QOR_S3_SECRET_KEY", "manager-minio", "sh", "-c",
                         "mc alias set 'local' 'http://127.0.0.1:9000' 'qor-access' \"$QOR_S3_SECRET_KEY\" && "
                         "mc mirror --overwrite /tmp/s3-restore 'local/qor-bucket'"}));
  EXPECT_EQ(mc.env, (std::vector<std::pair<std::string, std::string>>{{"QOR_S3_SECRET_KEY", testing::kNastySecret}}));
  EXPECT_EQ(lines[3], "docker exec manager-minio rm -rf /tmp/s3-restore");
}

TEST_F(RestoreTest, ExternalObjectsAreMirroredFromAReadOnlyMount) {
  std::string archive = Backup(false, false, true);
  target.cfg.Services.ManagerMinio.Mode = "external";
  std::string seen;
  runner.On({"docker", "run"}, [&](const base::Command& c) {
    std::string vol = c.argv[6];
    seen = Slurp(vol.substr(0, vol.find(':')) + "/docs/a.txt");
    return Ok();
  });
  auto r = MakeRestorer();
  ASSERT_TRUE(r.Run(archive, false, false, true));
  ASSERT_EQ(runner.calls.size(), 1u);
  const auto& run = runner.calls[0].argv;
  ASSERT_EQ(run.size(), 12u);
  EXPECT_TRUE(EndsWith(run[6], "/s3:/restore:ro")) << run[6];
  EXPECT_EQ(run[7] + " " + run[8] + " " + run[9] + " " + run[10], "--entrypoint sh minio/mc:latest -c");
  EXPECT_EQ(run[11],
            "mc alias set 'remote' 'https://s3.example.test' 'qor-access' \"$QOR_S3_SECRET_KEY\" && "
            "mc mirror --overwrite /restore/ 'remote/qor-bucket'");
  EXPECT_EQ(seen, "object a") << "the archived objects are what the client sees";
}

TEST_F(RestoreTest, MirrorFailureIsReported) {
  std::string archive = Backup(false, false, true);
  runner.On({"docker", "exec", "-e"}, testing::Failed(1, "", "mc: <ERROR> Access Denied.\n"));
  auto r = MakeRestorer();
  auto st = r.Run(archive, false, false, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restore s3: mc mirror: mc: <ERROR> Access Denied.: exit status 1");
}

TEST_F(RestoreTest, HostileArchiveRestoresNothing) {
  TempDir t;
  PutFile(t / "src/qor-backup-x/config/qor.yml", "hostile: true\n");
  PutFile(t / "mk.py",
          "import io, tarfile, sys\n"
          "tf = tarfile.open(sys.argv[1], 'w:gz')\n"
          "tf.add(sys.argv[2], arcname='qor-backup-x')\n"
          "i = tarfile.TarInfo('qor-backup-x/../../evil'); i.size = 1; tf.addfile(i, io.BytesIO(b'x'))\n"
          "tf.close()\n");
  ASSERT_TRUE(Bash("/usr/bin/python3 " + Q(t / "mk.py") + " " + Q(t / "h.tar.gz") + " " + Q(t / "src/qor-backup-x")).ok());
  PutFile(target.paths.Config + "/qor.yml", "original\n");
  auto r = MakeRestorer();
  auto st = r.Run(t / "h.tar.gz", true, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "extraindo archive: path traversal detectado: qor-backup-x/../../evil");
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
  EXPECT_FALSE(base::PathExists(target.paths.Tmp + "/evil"));
  EXPECT_FALSE(base::PathExists(target.paths.Base + "/evil"));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(RestoreTest, TruncatedArchiveRestoresNothing) {
  std::string archive = Backup(true, false, false);
  auto size = Slurp(archive).size();
  ASSERT_TRUE(Bash("truncate -s " + std::to_string(size / 2) + " " + Q(archive)).ok());
  PutFile(target.paths.Config + "/qor.yml", "original\n");
  auto r = MakeRestorer();
  auto st = r.Run(archive, true, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("extraindo archive: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "original\n");
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(RestoreTest, LeftoversOfAKilledRunDoNotMixIn) {
  std::string archive = Backup(true, false, false);
  // What a killed run could leave: a directory that sorts before the archive's own.
  PutFile(target.paths.Tmp + "/restore-tmp/0-stale/config/qor.yml", "stale\n");
  PutFile(target.paths.Tmp + "/restore-tmp-AAAAAA/0-stale/config/qor.yml", "stale\n");
  auto r = MakeRestorer();
  ASSERT_TRUE(r.Run(archive, true, false, false));
  EXPECT_EQ(Slurp(target.paths.Config + "/qor.yml"), "version: \"1\"\n");
}

TEST_F(RestoreTest, EmptyArchiveIsRefused) {
  TempDir t;
  (void)base::MkdirAll(t / "empty", 0755);
  ASSERT_TRUE(Bash("tar -C " + Q(t / "empty") + " -czf " + Q(t / "e.tar.gz") + " -T /dev/null").ok());
  auto r = MakeRestorer();
  auto st = r.Run(t / "e.tar.gz", true, false, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "archive vazio");
}

}  // namespace
}  // namespace qor::backup
