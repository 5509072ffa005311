// The install flow's deployment of the whole platform with fakes: where it
// stops, what it keeps going through, and what it leaves behind.

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "service/stack_health.hpp"
#include "setup/installer.hpp"

namespace qor::testing {
namespace {

constexpr const char* kUUID = "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41";

// A docker that answers as a host whose stacks come up, except where a test
// says otherwise: in the projects listed in `unhealthy` the application's
// container never leaves "starting", the server UUID query fails when
// `uuid_fails`, and `up` of the project `up_fails` fails.
struct FakeDocker {
  std::vector<std::string> unhealthy;
  bool uuid_fails = false;
  std::string up_fails;

  base::ProcessOutput operator()(const base::Command& c) const {
    const auto& a = c.argv;
    if (a.size() > 6 && a[1] == "compose" && a[6] == "up" && a[5] == up_fails) {
      return Failed(1, "Error response from daemon: port is already allocated\n");
    }
    if (a.size() > 1 && a[1] == "inspect") return Ok("true|healthy\n");
    if (a.size() > 1 && a[1] == "exec") {
      const bool uuid = std::any_of(a.begin(), a.end(),
                                    [](const std::string& s) { return s.find("UUIDServer") != std::string::npos; });
      if (uuid && uuid_fails) return Failed(1, "", "Traceback: boom\n");
      if (uuid) return Ok(std::string("  ") + kUUID + "\n");
      return Ok();
    }
    // docker compose -f <file> -p <project> <verb> ...
    // A container for every service the stack's Compose file declares; a
    // sick stack's API never leaves "starting".
    if (a.size() > 6 && a[1] == "compose" && a[6] == "ps") {
      const bool sick = std::find(unhealthy.begin(), unhealthy.end(), a[5]) != unhealthy.end();
      auto text = base::ReadFile(a[3]);
      std::string rows;
      for (const auto& svc : service::DeclaredServices(text ? *text : "")) {
        const bool app = svc == "manager-api" || svc == "worker-agent" || svc == "alert-report";
        rows += svc + "\trunning\t" + (sick && app ? "starting" : "healthy") + "\t\t" + svc + "\t0\n";
      }
      return Ok(rows);
    }
    return Ok();
  }
};

// What a host has before an install: systemd's directory for local units.
void PrepareHost(FakeContext& fc) { ASSERT_TRUE(base::MkdirAll(fc.ctx.paths.SystemdUnits, 0755)); }

class InstallerDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a fila do runner de gerenciamento e entregue ao usuario do container (root)";
    cfg_ = config::NewDefault();
    cfg_.Tenant.Slug = "acme";
    cfg_.Tenant.AdminUser = "admin";
    cfg_.Tenant.AdminPassword = "Adm1n-pass";
    cfg_.Manager.BalancerURL = "https://172.17.0.1:443";
    cfg_.Worker.ConsoleURL = "https://172.17.0.1:443";
    cfg_.Crypt.Key = "0123456789abcdef0123456789abcdef";
  }

  // Plans the whole platform on the fresh root of `fc` and deploys `cfg` there.
  static Status DeployOn(FakeContext& fc, config::Config& cfg, const FakeDocker& docker) {
    PrepareHost(fc);
    fc.runner.On({"systemctl"}, Ok());
    fc.runner.On({"docker"}, [docker](const base::Command& c) { return docker(c); });
    setup::Installer installer(fc.ctx);
    auto plan = installer.Plan("full");
    EXPECT_TRUE(plan.has_value());
    if (!plan) return Fail(plan.error());
    EXPECT_EQ(plan->Mode, setup::InstallMode::Full);
    return installer.Deploy(cfg, *plan);
  }
  Status Deploy(const FakeDocker& docker) { return DeployOn(fc_, cfg_, docker); }

  // The projects brought up on `fc`, in order; those of one wave, which come
  // up at the same time, sorted.
  static std::vector<std::string> StartedOn(const FakeContext& fc) {
    std::vector<std::string> out;
    for (const auto& a : fc.runner.Argvs()) {
      if (a.size() > 6 && a[1] == "compose" && a[6] == "up") out.push_back(a[5]);
    }
    const auto last = std::find(out.begin(), out.end(), "qor-manager");
    if (last != out.end()) std::sort(last + 1, out.end());
    return out;
  }
  std::vector<std::string> Started() const { return StartedOn(fc_); }

  // Index of the first call whose argv contains `needle`, or -1.
  long FirstCallWith(const std::string& needle) const {
    const auto argvs = fc_.runner.Argvs();
    for (size_t i = 0; i < argvs.size(); ++i) {
      for (const auto& s : argvs[i]) {
        if (s.find(needle) != std::string::npos) return static_cast<long>(i);
      }
    }
    return -1;
  }

  FakeContext fc_{FakeRunner::Mode::Strict};
  config::Config cfg_;
};

// A stack that fails to start, or never becomes healthy, ends the install
// with its name: the rest of its wave has been brought up with it, the next
// wave never is. What was set up before stays for the next run.
TEST_F(InstallerDeploy, AStackThatFailsStopsTheNextWave) {
  struct Case {
    FakeDocker docker;
    std::string message;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {{{"qor-manager"}},
       "manager nao ficou healthy: timeout esperando containers ficarem healthy: manager-api(starting)",
       {"qor-manager"}},
      {{{"qor-worker"}},
       "worker nao ficou healthy: timeout esperando containers ficarem healthy: worker-agent(starting)",
       {"qor-manager", "qor-alert-report", "qor-worker"}},
      {{{}, false, "qor-manager"},
       "iniciando manager: docker compose up: Error response from daemon: port is already allocated: exit status 1",
       {"qor-manager"}},
      {{{}, false, "qor-worker"},
       "iniciando worker: docker compose up: Error response from daemon: port is already allocated: exit status 1",
       {"qor-manager", "qor-alert-report", "qor-worker"}},
  };
  // Each row on a fresh root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeContext fc{FakeRunner::Mode::Strict};
    config::Config cfg = cfg_;
    auto st = DeployOn(fc, cfg, c.docker);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(StartedOn(fc), c.started);
    // No health wait for a stack that did not come up.
    for (const auto& a : fc.runner.Argvs()) {
      if (a.size() > 6 && a[1] == "compose" && a[6] == "ps") {
        EXPECT_NE(a[5], c.docker.up_fails);
      }
    }
    EXPECT_EQ(fc.term.Out().find("Instalacao concluida com sucesso"), std::string::npos);
    EXPECT_TRUE(base::PathExists(fc.ctx.config_path));
  }
}

TEST_F(InstallerDeploy, SavesTheServerUUIDBeforeTheWorkerStarts) {
  {
    auto st = Deploy(FakeDocker{});
    ASSERT_TRUE(st) << st.error().message() << fc_.term.Out();
  }
  EXPECT_EQ(Started(), (std::vector<std::string>{"qor-manager", "qor-alert-report", "qor-worker"}));

  auto saved = config::Load(fc_.ctx.config_path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->Worker.ConsoleUUIDServer, kUUID);
  auto compose = base::ReadFile(base::JoinPath(fc_.ctx.paths.ConfigDir(), "docker-compose-worker.yml"));
  ASSERT_TRUE(compose.has_value());
  EXPECT_NE(compose->find(kUUID), std::string::npos);

  // The query ran before the worker came up.
  const auto argvs = fc_.runner.Argvs();
  const long query = FirstCallWith("UUIDServer");
  ASSERT_GE(query, 0);
  long workerUp = -1;
  for (size_t i = 0; i < argvs.size(); ++i) {
    if (argvs[i].size() > 6 && argvs[i][5] == "qor-worker" && argvs[i][6] == "up") workerUp = static_cast<long>(i);
  }
  EXPECT_LT(query, workerUp);
  EXPECT_NE(fc_.term.Out().find(std::string("UUID Server: ") + kUUID), std::string::npos);
  EXPECT_NE(fc_.term.Out().find("Instalacao concluida com sucesso"), std::string::npos);
}

// The worker and the alert-report depend on the manager, not on each other:
// both are brought up at the same time once the manager is healthy and the
// tenant provisioned, and the operator reads them in the catalogue's order.
TEST_F(InstallerDeploy, BringsTheWorkerAndTheAlertReportUpTogether) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> inUp;
  int sawTheOther = 0;  // `up`s that saw the other one in flight
  const FakeDocker healthy;
  fc_.runner.On({"docker"}, [&](const base::Command& c) {
    const auto& a = c.argv;
    if (a.size() > 6 && a[6] == "up" && (a[5] == "qor-worker" || a[5] == "qor-alert-report")) {
      // Each waits (a bounded while) until the other one is in its own `up`.
      std::unique_lock<std::mutex> lock(mu);
      inUp.insert(a[5]);
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return inUp.size() == 2; })) ++sawTheOther;
    }
    return healthy(c);
  });
  PrepareHost(fc_);
  fc_.runner.On({"systemctl"}, Ok());
  setup::Installer installer(fc_.ctx);
  auto plan = installer.Plan("full");
  ASSERT_TRUE(plan.has_value());
  {
    auto st = installer.Deploy(cfg_, *plan);
    ASSERT_TRUE(st) << st.error().message() << fc_.term.Out();
  }
  EXPECT_EQ(sawTheOther, 2) << "worker and alert-report were brought up one after the other";

  // Both `up`s after the manager's wait and before either wait of their own.
  std::vector<std::string> flow;
  for (const auto& a : fc_.runner.Argvs()) {
    if (a.size() > 6 && a[1] == "compose" && (a[6] == "up" || a[6] == "ps")) flow.push_back(a[5] + " " + a[6]);
  }
  ASSERT_EQ(flow.size(), 6u) << base::Join(flow, ", ");
  EXPECT_EQ(std::vector<std::string>(flow.begin(), flow.begin() + 2),
            (std::vector<std::string>{"qor-manager up", "qor-manager ps"}));
  EXPECT_EQ(std::set<std::string>(flow.begin() + 2, flow.begin() + 4),
            (std::set<std::string>{"qor-worker up", "qor-alert-report up"}));
  EXPECT_EQ(std::vector<std::string>(flow.begin() + 4, flow.end()),
            (std::vector<std::string>{"qor-worker ps", "qor-alert-report ps"}));

  const std::string out = fc_.term.Out();
  const auto wave = out.find("Iniciando stacks worker, alert-report...");
  const auto worker = out.find("Aguardando worker ficar healthy...");
  const auto alert = out.find("Aguardando alert-report ficar healthy...");
  ASSERT_NE(wave, std::string::npos) << out;
  EXPECT_LT(out.find("Aguardando manager ficar healthy..."), wave);
  EXPECT_LT(wave, worker);
  EXPECT_LT(worker, alert);
  EXPECT_NE(alert, std::string::npos);
}

TEST_F(InstallerDeploy, AMissingServerUUIDWarnsAndGoesOn) {
  ASSERT_TRUE(Deploy(FakeDocker{{}, true}));
  EXPECT_EQ(Started(), (std::vector<std::string>{"qor-manager", "qor-alert-report", "qor-worker"}));
  EXPECT_NE(fc_.term.Out().find("Nao foi possivel obter UUID do servidor"), std::string::npos);
  auto saved = config::Load(fc_.ctx.config_path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Worker.ConsoleUUIDServer, "");
}

TEST_F(InstallerDeploy, AlertReportLateIsAWarningNotAFailure) {
  ASSERT_TRUE(Deploy(FakeDocker{{"qor-alert-report"}, false}));
  EXPECT_NE(fc_.term.Out().find("alert-report nao ficou healthy a tempo"), std::string::npos);
  EXPECT_NE(fc_.term.Out().find("Instalacao concluida com sucesso"), std::string::npos);
}

TEST_F(InstallerDeploy, InstallsTheManagementRunnerBeforeAnyPull) {
  {
    auto st = Deploy(FakeDocker{});
    ASSERT_TRUE(st) << st.error().message() << fc_.term.Out();
  }
  const std::string scripts = base::JoinPath(fc_.ctx.paths.Qor, "scripts");
  EXPECT_FALSE(base::ListDir(scripts).value_or(std::vector<std::string>{}).empty());
  const long timer = FirstCallWith("qor-management-runner.timer");
  const long pull = FirstCallWith("pull");
  ASSERT_GE(timer, 0);
  ASSERT_GE(pull, 0);
  EXPECT_LT(timer, pull);
}

TEST_F(InstallerDeploy, ARunnerThatCannotBeEnabledStopsBeforeThePulls) {
  FakeContext fc{FakeRunner::Mode::Strict};
  PrepareHost(fc);
  fc.runner.On({"systemctl"}, Ok());
  fc.runner.On({"systemctl", "enable", "--now"}, Failed(1, "Failed to enable unit: access denied"));
  fc.runner.Allow({"docker"});
  setup::Installer installer(fc.ctx);
  auto plan = installer.Plan("full");
  ASSERT_TRUE(plan.has_value());
  config::Config cfg = cfg_;
  auto st = installer.Deploy(cfg, *plan);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("instalando management-runner: enable --now qor-management-runner.timer"))
      << st.error().message();
  for (const auto& a : fc.runner.Argvs()) EXPECT_NE(a.front(), "docker") << base::Join(a, " ");
}

TEST(InstallerPlan, FullWithAServiceKeptStartsStacksOnTheirOwn) {
  FakeContext fc;
  setup::Installer installer(fc.ctx);
  // A kept .env leaves its service out of the run.
  const auto rows = setup::ServiceDirsUnder(fc.ctx.paths.Zolt);
  for (const auto& row : rows) {
    if (row.StackName != "alert-report") continue;
    ASSERT_TRUE(base::MkdirAll(row.ConfigDir, 0700));
    ASSERT_TRUE(base::WriteFile(setup::EnvFilePath(row), "X=1\n", 0600));
  }
  fc.term.Feed("3\n");  // keep it as it is
  auto plan = installer.Plan("full");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->Mode, setup::InstallMode::PerStack);
  EXPECT_EQ(plan->Stacks(), (std::vector<std::string>{"manager", "worker"}));

  FakeContext fresh;
  auto whole = setup::Installer(fresh.ctx).Plan("full");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Mode, setup::InstallMode::Full);
  auto single = setup::Installer(fresh.ctx).Plan("manager");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->Mode, setup::InstallMode::PerStack);
}

TEST(InstallerStartingConfig, KeepsTheSecretsOfAnExistingFile) {
  const std::string key = "an-existing-key-0123456789abcdef";
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    bool ok;
    std::string wantKey;
  };
  const std::vector<Case> cases = {
      {"no file", "", true, ""},
      {"valid", "", true, key},
      {"fails validation", "crypt:\n  key: " + key + "\nmanager:\n  threads: 0\n", true, key},
      {"unreadable", "crypt: [unclosed\n", false, ""},
      {"empty", " \n\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fc;
    std::string before;
    if (std::string(c.name) == "valid") {
      auto cfg = config::NewDefault();
      cfg.Crypt.Key = key;
      ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));
    } else if (!c.text.empty()) {
      ASSERT_TRUE(base::MkdirAll(fc.ctx.paths.ConfigDir(), 0755));
      ASSERT_TRUE(base::WriteFile(fc.ctx.config_path, c.text, 0600));
    }
    if (base::PathExists(fc.ctx.config_path)) before = base::ReadFile(fc.ctx.config_path).value();
    auto got = setup::Installer(fc.ctx).StartingConfig();
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->Crypt.Key, c.wantKey);
      // Only the empty file is started over, and the log says so.
      EXPECT_EQ(fc.term.Err().find("config existente com erro, iniciando novo") != std::string::npos,
                std::string(c.name) == "empty")
          << fc.term.Err();
    } else {
      EXPECT_NE(got.error().message().find(fc.ctx.config_path + " existe mas nao pode ser lido"), std::string::npos)
          << got.error().message();
    }
    if (!before.empty()) {
      EXPECT_EQ(base::ReadFile(fc.ctx.config_path).value(), before);
    }
  }
}

}  // namespace
}  // namespace qor::testing
