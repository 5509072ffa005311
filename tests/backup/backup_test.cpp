#include "backup/backup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fixture.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Bash;
using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeTerminal;
using testing::HostRoot;
using testing::Ok;
using testing::PutFile;
using testing::Q;
using testing::SeamScope;

// The fake clock's start, 2026-02-17 12:00:00 UTC, as a local stamp.
std::string Stamp() { return base::LocalStamp(FakeClock().Now()); }

// Docker that answers the dump and copy calls the way the real one would.
void FakeDocker(FakeRunner& r) {
  r.On({"docker", "exec", "manager-db", "pg_dump"}, [](const base::Command& c) {
    (void)base::WriteFile(c.stdout_path, "-- manager dump\n", 0600);
    return Ok();
  });
  r.On({"docker", "exec", "worker-agent-db", "pg_dump"}, [](const base::Command& c) {
    (void)base::WriteFile(c.stdout_path, "-- worker dump\n", 0600);
    return Ok();
  });
  r.On({"docker", "cp", "manager-minio:/tmp/s3-backup/."}, [](const base::Command& c) {
    PutFile(c.argv[3] + "/reports/2026/a.pdf", "pdf bytes");
    PutFile(c.argv[3] + "/logo.png", "png bytes");
    return Ok();
  });
}

std::vector<std::string> Listing(const std::string& archive) {
  auto r = Bash("tar -tzf " + Q(archive));
  EXPECT_TRUE(r.ok()) << r.err;
  return base::SplitLines(r.out);
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

struct BackupTest : ::testing::Test {
  FakeRunner runner;
  FakeTerminal term;
  FakeClock clock;
  SeamScope scope{&runner, &term, &clock};
  HostRoot host;
  void SetUp() override {
    host.Populate();
    FakeDocker(runner);
  }
  Runner MakeRunner() { return Runner(host.cfg, host.paths, host.dirs(), &runner); }
  bool TmpIsEmpty() { return Bash("ls -A " + Q(host.paths.Tmp)).out.empty(); }
};

TEST_F(BackupTest, FullBackupHoldsEveryPartUnderTheBaseName) {
  auto r = MakeRunner();
  auto archive = r.Run(true, true, true, "", {});
  ASSERT_TRUE(archive) << archive.error().message();
  std::string b = "qor-backup-" + Stamp();
  EXPECT_EQ(*archive, host.paths.Backup + "/" + b + ".tar.gz");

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
    if (std::string(key) == "manager") {
      want.push_back(b + "/env-config/manager/data");
      want.push_back(b + "/env-config/manager/data/extra.txt");
    }
  }
  for (const char* s3 : {"", "/logo.png", "/reports", "/reports/2026", "/reports/2026/a.pdf"}) {
    want.push_back(b + "/s3" + s3);
  }
  EXPECT_EQ(Listing(*archive), want);
  EXPECT_EQ(Bash("tar -xzOf " + Q(*archive) + " " + b + "/db/worker-db.sql").out, "-- worker dump\n");
  EXPECT_EQ(Bash("tar -xzOf " + Q(*archive) + " " + b + "/config/qor.yml").out, "version: \"1\"\n");
  EXPECT_EQ(testing::ModeOf(*archive), 0600);
  EXPECT_TRUE(TmpIsEmpty()) << "the work directory is removed";

  auto lines = runner.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "docker exec manager-db pg_dump -U qor_user -d qor --no-owner --no-privileges");
  EXPECT_EQ(lines[1], "docker exec worker-agent-db pg_dump -U agent_user -d agent --no-owner --no-privileges");
  EXPECT_EQ(runner.calls[0].out, base::Sink::File) << "the dump streams into its file";
  EXPECT_EQ(runner.calls[2].argv[0] + " " + runner.calls[2].argv[1], "docker exec");
  EXPECT_EQ(lines[3].rfind("docker cp manager-minio:/tmp/s3-backup/. ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "docker exec manager-minio rm -rf /tmp/s3-backup");
}

TEST_F(BackupTest, LocalMirrorStartsCleanAndKeepsTheSecretOffTheCommandLine) {
  auto r = MakeRunner();
  ASSERT_TRUE(r.Run(false, false, true, "", {}));
  ASSERT_EQ(runner.calls.size(), 3u);
  const auto& mc = runner.calls[0];
  ASSERT_EQ(mc.argv.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(mc.argv.begin(), mc.argv.begin() + 7),
            (std::vector<std::string>{"docker", "exec", "-e", "QOR_S3_SECRET_KEY", "manager-minio", "sh", "-c"}));
  EXPECT_EQ(mc.argv[7],
            "rm -rf /tmp/s3-backup && mkdir -p /tmp/s3-backup && mc alias set 'local' 'http://127.0.0.1:9000' "
            "'qor-access' \"$QOR_S3_SECRET_KEY\" && mc mirror 'local/qor-bucket' /tmp/s3-backup");
  EXPECT_EQ(mc.env, (std::vector<std::pair<std::string, std::string>>{{"QOR_S3_SECRET_KEY", testing::kNastySecret}}));
  for (const auto& c : runner.calls) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("s3cr et"), std::string::npos) << a;
  }
}

TEST_F(BackupTest, ExternalMinioMirrorsThroughAThrowAwayClientContainer) {
  host.cfg.Services.ManagerMinio.Mode = "external";
  host.cfg.Services.ManagerMinio.Endpoint = "https://s3.example.test:9000/x y";
  runner.On({"docker", "run"}, [](const base::Command& c) {
    std::string vol = c.argv[6];
    PutFile(vol.substr(0, vol.find(':')) + "/obj.txt", "remote object");
    return Ok();
  });
  auto r = MakeRunner();
  auto archive = r.Run(false, false, true, "", {});
  ASSERT_TRUE(archive) << archive.error().message();
  ASSERT_EQ(runner.calls.size(), 1u);
  const auto& run = runner.calls[0];
  ASSERT_EQ(run.argv.size(), 12u);
  EXPECT_EQ(run.argv[5], "-v");
  EXPECT_TRUE(testing::EndsWith(run.argv[6], "/s3:/backup")) << run.argv[6];
  EXPECT_EQ(std::vector<std::string>(run.argv.begin() + 7, run.argv.end()),
            (std::vector<std::string>{"--entrypoint", "sh", "minio/mc:latest", "-c",
                                      "mc alias set 'remote' 'https://s3.example.test:9000/x y' 'qor-access' "
                                      "\"$QOR_S3_SECRET_KEY\" && mc mirror 'remote/qor-bucket' /backup/"}));
  EXPECT_EQ(std::vector<std::string>(run.argv.begin(), run.argv.begin() + 5),
            (std::vector<std::string>{"docker", "run", "--rm", "-e", "QOR_S3_SECRET_KEY"}));
  EXPECT_TRUE(Has(Listing(*archive), "qor-backup-" + Stamp() + "/s3/obj.txt"));
}

TEST_F(BackupTest, OneStackSelectsItsRowsAndNamesTheArchive) {
  auto r = MakeRunner();
  auto archive = r.Run(true, true, true, host.tmp / "elsewhere", {"worker"});
  ASSERT_TRUE(archive) << archive.error().message();
  std::string b = "qor-backup_worker-" + Stamp();
  EXPECT_EQ(*archive, host.tmp / "elsewhere/" + b + ".tar.gz");
  auto names = Listing(*archive);
  EXPECT_TRUE(Has(names, b + "/config/qor.yml"));
  EXPECT_TRUE(Has(names, b + "/config/docker-compose-manager.yml")) << "every Compose file, whatever the stack";
  EXPECT_TRUE(Has(names, b + "/config/traefik/traefik.yml"));
  EXPECT_TRUE(Has(names, b + "/env-config/worker-agent/config/.env"));
  EXPECT_FALSE(Has(names, b + "/env-config/manager"));
  EXPECT_TRUE(Has(names, b + "/db/worker-db.sql"));
  EXPECT_FALSE(Has(names, b + "/db/manager-db.sql"));
  EXPECT_FALSE(Has(names, b + "/s3"));
  EXPECT_EQ(runner.calls.size(), 1u) << "only the worker dump runs";
}

TEST_F(BackupTest, UnitNameMatchesNoPartButTheCentralFiles) {
  auto r = MakeRunner();
  auto archive = r.Run(true, true, true, "", {"qor-manager"});
  ASSERT_TRUE(archive) << archive.error().message();
  std::string b = "qor-backup_qor-manager-" + Stamp();
  auto names = Listing(*archive);
  EXPECT_TRUE(Has(names, b + "/config/qor.yml"));
  EXPECT_TRUE(Has(names, b + "/env-config"));
  EXPECT_TRUE(Has(names, b + "/db"));
  for (const auto& n : names) {
    EXPECT_EQ(n.find(b + "/env-config/"), std::string::npos) << n;
    EXPECT_EQ(n.find(b + "/db/"), std::string::npos) << n;
    EXPECT_NE(n, b + "/s3");
  }
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(BackupTest, ExternalDatabasesAreNotDumpedAndMissingPiecesAreNoError) {
  host.cfg.Services.ManagerDB.Mode = "external";
  host.cfg.Services.WorkerDB.Mode = "external";
  (void)base::RemoveAll(host.paths.Config + "/traefik");
  (void)base::RemoveAll(host.paths.Config + "/qor.yml");
  (void)base::RemoveAll(host.zolt);
  auto r = MakeRunner();
  auto archive = r.Run(true, true, false, "", {});
  ASSERT_TRUE(archive) << archive.error().message();
  std::string b = "qor-backup-" + Stamp();
  EXPECT_EQ(Listing(*archive), (std::vector<std::string>{b, b + "/config", b + "/config/docker-compose-manager.yml",
                                                         b + "/config/docker-compose-worker.yml", b + "/db",
                                                         b + "/env-config"}));
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(BackupTest, DumpFailureEndsTheRunWithoutAnArchive) {
  runner.On({"docker", "exec", "manager-db", "pg_dump"},
            testing::Failed(1, "pg_dump: error: connection refused\n"));
  auto r = MakeRunner();
  auto archive = r.Run(true, true, true, "", {});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(),
            "backup db: pg_dump manager-db: exit status 1: pg_dump: error: connection refused");
  EXPECT_FALSE(base::PathExists(host.paths.Backup + "/qor-backup-" + Stamp() + ".tar.gz"));
  EXPECT_TRUE(Bash("ls -A " + Q(host.paths.Backup)).out.empty());
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(BackupTest, MirrorFailureStopsBeforeTheCopy) {
  runner.On({"docker", "exec", "-e"}, testing::Failed(1, "", "mc: <ERROR> Unable to connect\n"));
  auto r = MakeRunner();
  auto archive = r.Run(false, false, true, "", {});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message(), "backup s3: mc mirror no container: mc: <ERROR> Unable to connect: exit status 1");
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(BackupTest, OutputDirectoryThatCannotBeMadeIsReported) {
  PutFile(host.tmp / "file", "x");
  auto r = MakeRunner();
  auto archive = r.Run(true, false, false, host.tmp / "file/sub", {});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().message().rfind("criando diretorio backup: ", 0), 0u) << archive.error().message();
}

TEST(ShouldBackupStack, EmptyMeansAllAndNamesCompareExactly) {
  EXPECT_TRUE(shouldBackupStack({}, "manager"));
  EXPECT_TRUE(shouldBackupStack({"worker"}, "worker"));
  EXPECT_FALSE(shouldBackupStack({"worker"}, "Worker"));
  EXPECT_FALSE(shouldBackupStack({"qor-manager"}, "manager"));
}

}  // namespace
}  // namespace qor::backup
