// The MinIO client lines run in a real shell against a recording `mc`:
// configured values arrive as single, unchanged arguments and run nothing,
// and the secret key reaches mc on its standard input, never on an argument
// list.

#include <gtest/gtest.h>
#include <unistd.h>

#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fixture.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeTerminal;
using testing::HostRoot;
using testing::Ok;
using testing::PutFile;
using testing::Slurp;
using testing::TempDir;

struct McLineTest : ::testing::Test {
  FakeRunner runner;
  FakeTerminal term;
  FakeClock clock;
  HostRoot host;
  TempDir shell;  // fake mc, its record, and a canary directory

  void SetUp() override {
    // Records its arguments and, for `alias set`, the line read on its
    // standard input; fails a mirror when told to.
    PutFile(
        shell / "bin/mc",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$MC_RECORD\"; done\n"
        "if [ \"$3\" = alias ]; then IFS= read -r s; printf 'stdin:%s\\0' \"$s\" >> \"$MC_RECORD\"; fi\n"
        "printf '\\n' >> \"$MC_RECORD\"\n"
        "if [ \"$3\" = mirror ] && [ -e \"$MC_RECORD.fail\" ]; then echo 'mc: <ERROR> Unable to connect'; exit 1; fi\n",
        0755);
    // The container's own clean-up commands must not touch this machine's /tmp.
    PutFile(shell / "bin/rm", "#!/bin/sh\nexit 0\n", 0755);
    PutFile(shell / "bin/mkdir", "#!/bin/sh\nexit 0\n", 0755);
    // Relative canaries would land in the working directory.
    char cwd[4096];
    old_cwd = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    (void)::chdir(shell.path().c_str());
    host.cfg.Services.ManagerMinio.AccessKey = "ak 'with' \"quotes\" $PATH";
    host.cfg.Services.ManagerMinio.Bucket = "b;touch pwned-bucket";
    host.cfg.Services.ManagerMinio.Endpoint = "http://h:9000/$(touch pwned-endpoint)";
    // Whatever docker would run: the shell line, with the client's environment.
    auto runLine = [this](const base::Command& c) {
      for (const auto& a : c.argv) {
        EXPECT_EQ(a.find(host.cfg.Services.ManagerMinio.SecretKey), std::string::npos) << "secret on argv: " << a;
      }
      base::Command sh = base::Command::Combined({"sh", "-c", c.argv.back()});
      sh.env = c.env;
      sh.env.emplace_back("PATH", shell / "bin:/usr/bin:/bin");
      sh.env.emplace_back("MC_RECORD", shell / "record");
      sh.env.emplace_back("HOME", shell / "home");
      base::RealProcessRunner real;
      auto out = real.Run(sh);
      return out;
    };
    // The clean-up and copy around the mc line are the backup tests' concern.
    runner.Allow({"docker", "exec"});
    runner.Allow({"docker", "cp"});
    // A local store is reached through `docker exec`, an external one through `docker run`.
    runner.Allow({"docker", "exec", "-e"}, runLine);
    runner.Allow({"docker", "run"}, runLine);
  }

  void TearDown() override { (void)::chdir(old_cwd.c_str()); }
  std::string old_cwd;

  // The recorded mc calls, each a list of arguments.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : base::SplitLines(Slurp(shell / "record"))) {
      std::vector<std::string> args = base::Split(line, '\0');
      if (!args.empty() && args.back().empty()) args.pop_back();
      out.push_back(args);
    }
    return out;
  }

  void ExpectNothingRan() {
    for (const char* canary : {"pwned-bucket", "pwned-endpoint"}) {
      EXPECT_FALSE(base::PathExists(canary)) << canary;
      EXPECT_FALSE(base::PathExists(shell / canary)) << canary;
    }
    EXPECT_FALSE(base::PathExists("/tmp/qor-pwned"));
  }
};

TEST_F(McLineTest, LocalBackupPassesEveryValueUnchanged) {
  PutFile(host.paths.Config + "/docker-compose-manager.yml", "name: manager\n", 0640);
  Runner r(host.cfg, host.paths, host.dirs(), runner, clock, testing::DiscardLogger());
  r.PinContainerTag("t");
  ASSERT_TRUE(r.Run({.s3 = Want::Yes}));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& m = host.cfg.Services.ManagerMinio;
  // The secret reaches mc on its standard input, never as an argument.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--config-dir", "/tmp/s3-backup-mc-t", "alias", "set", "local",
                                                "http://127.0.0.1:9000", m.AccessKey, "stdin:" + m.SecretKey}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--config-dir", "/tmp/s3-backup-mc-t", "mirror", "local/" + m.Bucket,
                                                "/tmp/s3-backup-t"}));
  ExpectNothingRan();
}

TEST_F(McLineTest, AFailingMirrorFailsTheLine) {
  PutFile(host.paths.Config + "/docker-compose-manager.yml", "name: manager\n", 0640);
  PutFile(shell / "record.fail", "");
  Runner r(host.cfg, host.paths, host.dirs(), runner, clock, testing::DiscardLogger());
  r.PinContainerTag("t");
  auto res = r.Run({.s3 = Want::Yes});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("mc mirror no container: mc: <ERROR> Unable to connect"), std::string::npos)
      << res.error().message();
}

TEST_F(McLineTest, ExternalRestorePassesEveryValueUnchanged) {
  PutFile(host.tmp / "src/qor-backup-x/s3/obj", "o");
  std::string archive = host.tmp / "a.tar.gz";
  ASSERT_TRUE(
      testing::Bash("tar -C " + testing::Q(host.tmp / "src") + " -czf " + testing::Q(archive) + " qor-backup-x").ok());
  host.cfg.Services.ManagerMinio.Mode = "external";
  Restorer r(host.cfg, host.paths, host.dirs(), runner, clock, testing::DiscardLogger());
  r.PinContainerTag("t");
  auto file = ArchiveFile::Open(archive);
  ASSERT_TRUE(file) << file.error().message();
  auto verified = VerifyArchive(*file);
  ASSERT_TRUE(verified) << verified.error().message();
  auto st = r.Run(*file, *verified, {.s3 = true, .safety_copy = false});
  ASSERT_TRUE(st) << st.error().message();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& m = host.cfg.Services.ManagerMinio;
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--config-dir", "/tmp/s3-restore-mc-t", "alias", "set", "remote",
                                                m.Endpoint, m.AccessKey, "stdin:" + m.SecretKey}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--config-dir", "/tmp/s3-restore-mc-t", "mirror", "--overwrite",
                                                "/restore/", "remote/" + m.Bucket}));
  ExpectNothingRan();
}

}  // namespace
}  // namespace qor::backup
