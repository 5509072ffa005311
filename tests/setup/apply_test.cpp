// Planning, showing and writing the files of installed stacks from the
// configuration, on a temporary root with a strict runner.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"
#include "setup/apply.hpp"

namespace qor::setup {
namespace {

using qor::testing::Argv;
using qor::testing::FakeRunner;
using qor::testing::ModeOf;
using qor::testing::Ok;
using qor::testing::TempDir;

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Crypt.Key = "CryptKey0123456789abcdefCryptKey";
    cfg.Services.ManagerDB.Password = "OldDbPassword-1";
    ASSERT_TRUE(base::MkdirAll(paths.SystemdUnits, 0755));
  }
  ApplyOptions opts() { return ApplyOptions{runner, logs.logger, paths}; }
  ApplyPlan plan(const std::vector<std::string>& stacks) {
    auto p = PlanApply(cfg, stacks, opts());
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : ApplyPlan{};
  }
  std::vector<std::string> changedPaths(const ApplyPlan& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) {
      if (f.Changed()) out.push_back(f.path.substr(dir.path().size()));
    }
    return out;
  }
  // Brings `stacks` to the state install leaves: every file written.
  void installed(const std::vector<std::string>& stacks) {
    for (const auto& s : stacks) {
      runner.Allow({"systemctl", "daemon-reload"}, Ok());
      runner.Allow({"systemctl", "enable", "qor-" + s + ".service"}, Ok());
    }
    auto p = plan(stacks);
    ASSERT_TRUE(WriteChanges(cfg, p, opts()));
    runner.calls.clear();
  }

  TempDir dir;
  base::HostPaths paths = base::HostPaths::Under(dir.path());
  FakeRunner runner{FakeRunner::Mode::Strict};
  qor::testing::LogRecorder logs;
  config::Config cfg = config::NewDefault();
};

TEST_F(Apply, FirstRunWritesEveryFileWithInstallModesThenNothingChanges) {
  runner.On({"systemctl", "daemon-reload"}, Ok());
  runner.On({"systemctl", "enable", "qor-manager.service"}, Ok());
  runner.On({"systemctl", "enable", "qor-worker.service"}, Ok());
  auto p = plan({"worker", "manager"});
  EXPECT_EQ(p.stacks, (std::vector<std::string>{"manager", "worker"}));  // catalogue order
  EXPECT_EQ(changedPaths(p), (std::vector<std::string>{
                                 "/etc/zolt/manager/config/.env",
                                 "/opt/qor/etc/docker-compose-manager.yml",
                                 "/opt/qor/etc/traefik/traefik.yml",
                                 "/opt/qor/etc/traefik/config/dynamic.yml",
                                 "/etc/systemd/system/qor-manager.service",
                                 "/etc/zolt/worker-agent/config/.env",
                                 "/opt/qor/etc/docker-compose-worker.yml",
                                 "/etc/systemd/system/qor-worker.service",
                             }));
  EXPECT_EQ(p.StacksToRecreate(), (std::vector<std::string>{"manager", "worker"}));
  ASSERT_TRUE(WriteChanges(cfg, p, opts()));
  EXPECT_EQ(runner.Argvs(), (std::vector<Argv>{{"systemctl", "daemon-reload"},
                                               {"systemctl", "enable", "qor-manager.service"},
                                               {"systemctl", "daemon-reload"},
                                               {"systemctl", "enable", "qor-worker.service"}}));
  EXPECT_EQ(ModeOf(dir / "etc/zolt/manager/config/.env"), 0600u);
  EXPECT_EQ(ModeOf(dir / "etc/zolt/manager/config"), 0700u);
  EXPECT_EQ(ModeOf(dir / "opt/qor/etc/docker-compose-manager.yml"), 0640u);
  EXPECT_EQ(ModeOf(dir / "opt/qor/etc/traefik/traefik.yml"), 0640u);
  EXPECT_EQ(ModeOf(dir / "etc/systemd/system/qor-worker.service"), 0644u);

  auto again = plan({"manager", "worker"});
  EXPECT_FALSE(again.Changed());
  EXPECT_TRUE(again.StacksToRecreate().empty());
  EXPECT_EQ(DescribeChanges(cfg, again), "");
}

TEST_F(Apply, AChangedValueTouchesOnlyItsStackAndKeepsModes) {
  installed({"manager", "worker", "alert-report"});
  ASSERT_EQ(::chmod((dir / "opt/qor/etc/docker-compose-manager.yml").c_str(), 0600), 0);
  cfg.Manager.Threads = 7;
  auto p = plan({"manager", "worker", "alert-report"});
  EXPECT_EQ(changedPaths(p),
            (std::vector<std::string>{"/etc/zolt/manager/config/.env", "/opt/qor/etc/docker-compose-manager.yml"}));
  EXPECT_EQ(p.StacksToRecreate(), std::vector<std::string>{"manager"});
  const std::string shown = DescribeChanges(cfg, p);
  EXPECT_NE(shown.find("  ~ THREADS: 5 -> 7\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("-      - THREADS=5\n+      - THREADS=7\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("--- " + (dir / "opt/qor/etc/docker-compose-manager.yml") + "\n"), std::string::npos);
  ASSERT_TRUE(WriteChanges(cfg, p, opts()));  // strict runner: no unit, no systemctl
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(ModeOf(dir / "opt/qor/etc/docker-compose-manager.yml"), 0600u);
  auto env = base::ReadFile(dir / "etc/zolt/manager/config/.env");
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("\nTHREADS=7\n"), std::string::npos);
  EXPECT_FALSE(plan({"manager"}).Changed());
}

TEST_F(Apply, SecretsChangedAreShownMaskedOnly) {
  installed({"database", "manager"});
  cfg.Services.ManagerDB.Password = "NewDbPassword-2";
  cfg.Services.ManagerMinio.Endpoint = "https://minio:UrlSecret-7@s3.example:9000";
  auto p = plan({"database", "manager"});
  EXPECT_EQ(p.StacksToRecreate(), (std::vector<std::string>{"database", "manager"}));
  const std::string shown = DescribeChanges(cfg, p);
  for (const char* secret : {"OldDbPassword-1", "NewDbPassword-2", "UrlSecret-7", "CryptKey0123"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
  }
  EXPECT_NE(shown.find("  ~ DB_PASSWORD: ******** -> ********\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("+      - POSTGRES_PASSWORD=********\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("https://********:********@s3.example:9000"), std::string::npos) << shown;
}

TEST_F(Apply, UnitAloneReloadsSystemdAndRecreatesNothing) {
  installed({"s3"});
  ASSERT_TRUE(base::WriteFile(dir / "etc/systemd/system/qor-s3.service", "[Unit]\nDescription=edited\n", 0644));
  auto p = plan({"s3"});
  EXPECT_EQ(changedPaths(p), std::vector<std::string>{"/etc/systemd/system/qor-s3.service"});
  EXPECT_TRUE(p.StacksToRecreate().empty());
  EXPECT_NE(DescribeChanges(cfg, p).find("-Description=edited\n"), std::string::npos);
  runner.On({"systemctl", "daemon-reload"}, Ok());
  runner.On({"systemctl", "enable", "qor-s3.service"}, Ok());
  ASSERT_TRUE(WriteChanges(cfg, p, opts()));
  EXPECT_FALSE(plan({"s3"}).Changed());
}

TEST_F(Apply, BalancerFileLeftAsADirectoryIsReplaced) {
  installed({"manager"});
  const std::string staticFile = dir / "opt/qor/etc/traefik/traefik.yml";
  ASSERT_TRUE(base::RemoveAll(staticFile));
  ASSERT_TRUE(base::MkdirAll(staticFile, 0755));
  auto p = plan({"manager"});
  EXPECT_EQ(changedPaths(p), std::vector<std::string>{"/opt/qor/etc/traefik/traefik.yml"});
  EXPECT_NE(DescribeChanges(cfg, p).find("(traefik, novo)"), std::string::npos);
  ASSERT_TRUE(WriteChanges(cfg, p, opts()));
  EXPECT_TRUE(base::IsRegularFile(staticFile));
  EXPECT_FALSE(plan({"manager"}).Changed());
}

}  // namespace
}  // namespace qor::setup
