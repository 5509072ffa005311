// When status counts a stack as up, and the JSON document it prints.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manager_fixture.hpp"
#include "service/stack_health.hpp"
#include "service/status_table.hpp"

namespace qor::service {
namespace {

using docker::ServiceStatus;

// Builds a status row by hand with the unit inactive. The name has to be in the catalogue, because
// the tests read the row's definition. oneShot holds service names, not container names.
StackStatus stack(const std::string& name, bool installed, std::vector<ServiceStatus> containers,
                  std::set<std::string> oneShot = {}) {
  StackStatus s{base::Stacks().FindStackOrUnit(name), std::move(containers), false};
  s.Installed = installed;
  s.OneShot = std::move(oneShot);
  return s;
}

TEST(OneShotServices, RestartPolicyNoOnFailureOrNoneRunOnce) {
  // "plain" has no restart key and still counts as run once, since Compose does not restart such a
  // service. "no" is quoted because a bare no can be read as a boolean in YAML. on-failure counts
  // with its retry limit attached.
  const std::string compose = R"(services:
  db:
    image: postgres
    restart: unless-stopped
  init:
    image: minio/mc
    restart: "no"
  plain:
    image: busybox
  retry:
    image: busybox
    restart: on-failure:3
  always:
    image: busybox
    restart: always
)";
  EXPECT_EQ(OneShotServices(compose), (std::set<std::string>{"init", "plain", "retry"}));
  // Empty text, invalid YAML, services given as a list and a list at the top level all yield an
  // empty set instead of an error. Every exited container then counts as down.
  for (const char* broken : {"", "services: [", "services: []\n", "- a\n"}) {
    EXPECT_TRUE(OneShotServices(broken).empty()) << broken;
  }
}

TEST(StackHealth, ContainerVerdicts) {
  struct Case {
    ServiceStatus c;
    bool up;
  };
  // State and health are compared without regard to case, and an empty health means there is no
  // check to wait for. Exit code 0 helps only a one-shot service; -1 is not a success.
  const std::vector<Case> cases = {
      {{"api", "running", "", "", "api", 0}, true},
      {{"api", "Running", "Healthy", "", "api", 0}, true},
      {{"api", "running", "starting", "", "api", 0}, false},
      {{"api", "running", "unhealthy", "", "api", 0}, false},
      {{"api", "restarting", "", "", "api", 1}, false},
      {{"api", "exited", "", "", "api", 0}, false},  // a long-running service that stopped
      {{"api", "paused", "", "", "api", 0}, false},
      {{"init", "exited", "", "", "init", 0}, true},  // a one-shot job that finished
      {{"init", "exited", "", "", "init", 1}, false},
      {{"init", "exited", "", "", "init", -1}, false},
      {{"init", "running", "", "", "init", 0}, true},
      {{"init", "exited", "", "", "", 0}, false},  // service unknown: not taken as one-shot
  };
  // Only the service "init" is one-shot. The lookup uses the service field, so the last case,
  // named init but without a service, stays down.
  const StackStatus s = stack("manager", true, {}, {"init"});
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerUp(s, c.c), c.up) << c.c.Name << " " << c.c.State << " " << c.c.Health << " " << c.c.ExitCode;
  }
}

// One table for the one verdict: what status reports for a stack (its
// "ok") is what the wait of start, restart, install, upgrade and apply
// (Manager::WaitHealthy) waits for, and a wait that runs out names each
// container not up with its state.
TEST(StackHealth, StatusAndEveryWaitShareOneVerdict) {
  const std::string compose = R"(services:
  worker-agent-db:
    restart: unless-stopped
  worker-agent-init:
    restart: "no"
  worker-agent:
    restart: unless-stopped
)";
  // Makes one line of the ps format with ports left empty and the name used as the service too.
  // row("worker-agent-init", "exited") gives that name, exited, two empty fields, the name again
  // and 0.
  auto row = [](const std::string& name, const std::string& state, const std::string& health = "", int code = 0) {
    return name + "\t" + state + "\t" + health + "\t\t" + name + "\t" + std::to_string(code) + "\n";
  };
  const std::string db = row("worker-agent-db", "running", "healthy");
  const std::string init = row("worker-agent-init", "exited");
  struct Case {
    const char* name;
    std::string compose;
    base::ProcessOutput ps;  // what `compose ps --all` answers
    const char* notUp;       // null: up; else what the timeout names
  };
  using qor::testing::Failed;
  using qor::testing::Ok;
  // The text in brackets depends on the cause: "ausente" for a declared service without a
  // container, the exit code for an exited one, the health for one that runs. Several are joined
  // in the order of the Compose file. In "restarting and missing" the finished init job is not
  // named, because it is up.
  const std::vector<Case> cases = {
      {"everything up, no health check on the agent", compose, Ok(db + init + row("worker-agent", "running")), nullptr},
      {"one-shot finished with 0", compose, Ok(db + init + row("worker-agent", "running", "healthy")), nullptr},
      {"missing container", compose, Ok(db + init), "worker-agent(ausente)"},
      {"one-shot exited non-zero", compose,
       Ok(db + row("worker-agent-init", "exited", "", 1) + row("worker-agent", "running")),
       "worker-agent-init(exited 1)"},
      {"long-running exited with 0", compose, Ok(db + init + row("worker-agent", "exited")), "worker-agent(exited 0)"},
      {"unhealthy", compose, Ok(db + init + row("worker-agent", "running", "unhealthy")), "worker-agent(unhealthy)"},
      {"starting", compose, Ok(db + init + row("worker-agent", "running", "starting")), "worker-agent(starting)"},
      {"restarting and missing", compose, Ok(row("worker-agent-db", "restarting") + init),
       "worker-agent-db(restarting), worker-agent(ausente)"},
      {"nothing declared, nothing listed", "services: {}\n", Ok(""), "nenhum container encontrado"},
      {"containers not listed", compose, Failed(1, "Cannot connect to the Docker daemon\n"),
       "nao foi possivel listar os containers: docker compose ps: Cannot connect to the Docker daemon: exit status "
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Fixture f;
    f.Install("worker");
    // Replaces the installed file, since the declared services decide which containers can be
    // missing.
    ASSERT_TRUE(base::WriteFile(f.File("worker"), c.compose, 0640));
    // The same answer serves the status call and each look of the wait, so a difference between
    // their verdicts can only come from the code.
    f.runner.On(f.Compose("worker", "ps --all"), c.ps);
    // The unit is inactive in all cases, including those expected to be up: its state has no part
    // in the verdict.
    f.runner.On({"systemctl", "is-active"}, qor::testing::Failed(3));
    auto m = f.Make();

    // What status reports.
    const auto statuses = m.StackStatuses({"worker"});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(StackUp(statuses.front()), c.notUp == nullptr);
    // The document's ok must agree with StackUp for the single stack named.
    EXPECT_EQ(nlohmann::json::parse(FormatStatusJSON(statuses, true))["ok"], c.notUp == nullptr);

    // What the wait waits for: up at the first look, or named at the deadline.
    const auto start = f.clock.Now();
    auto st = m.WaitHealthy("worker", std::chrono::seconds(12));
    if (c.notUp == nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      // The simulated clock has not moved, so the wait ended at its first look without sleeping.
      EXPECT_EQ(f.clock.Now(), start);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), std::string("timeout esperando containers ficarem healthy: ") + c.notUp);
      EXPECT_EQ(f.clock.Now() - start, std::chrono::seconds(12));
      // The timeout message ends with exactly the text derived from the status row.
      EXPECT_EQ(DescribeNotUp(statuses.front()), c.notUp);
    }
  }
}

TEST(StackHealth, WhichStacksCountAndTheOverallVerdict) {
  const ServiceStatus up{"api", "running", "", "", "api", 0};
  const ServiceStatus down{"api", "exited", "", "", "api", 137};
  const auto installedUp = stack("manager", true, {up});
  // Installed without any container counts as down, so an empty list must not pass as "all
  // containers up".
  const auto installedEmpty = stack("worker", true, {});
  const auto installedDown = stack("worker", true, {up, down});
  const auto absent = stack("s3", false, {});
  const auto leftover = stack("database", false, {down});  // Compose file gone, container still there

  // The second argument says whether the stacks were named by the caller. When they were not, an
  // absent stack is ignored; when they were, it counts against the result.
  EXPECT_TRUE(AllUp({installedUp, absent}, false));
  EXPECT_FALSE(AllUp({installedUp, installedEmpty}, false));
  EXPECT_FALSE(AllUp({installedUp, installedDown}, false));
  EXPECT_FALSE(AllUp({installedUp, leftover}, false));
  EXPECT_FALSE(AllUp({absent}, false));  // nothing installed: nothing runs
  EXPECT_FALSE(AllUp({}, false));
  EXPECT_FALSE(AllUp({absent}, true));  // the named stack is not installed
  // A named stack without its Compose file still counts as up if its container runs.
  EXPECT_TRUE(AllUp({stack("s3", false, {up})}, true));

  // A stack is reported if it is installed, named or still has containers. The last reason keeps a
  // leftover container visible.
  EXPECT_TRUE(Reported(installedEmpty, false));
  EXPECT_FALSE(Reported(absent, false));
  EXPECT_TRUE(Reported(absent, true));
  EXPECT_TRUE(Reported(leftover, false));
}

TEST(StatusJSON, ReportedStacksWithTheirContainers) {
  auto manager = stack("manager", true,
                       {{"manager-api", "running", "healthy", "", "manager-api", 0},
                        {"manager-minio-init", "exited", "", "", "manager-minio-init", 0},
                        {"manager-balancer", "running", "", "0.0.0.0:80->80/tcp", "manager-balancer", 0}},
                       {"manager-minio-init"});
  manager.SystemdUp = true;
  auto worker = stack("worker", true, {{"worker-agent", "exited", "", "", "worker-agent", 2}});
  auto s3 = stack("s3", false, {});
  s3.ListError = "docker compose ps: no such file: exit status 14";
  // s3 comes first in the input but is dropped, so manager becomes entry 0 and worker entry 1. The
  // overall ok is false because of worker alone.
  auto text = FormatStatusJSON({s3, manager, worker}, false);
  ASSERT_EQ(text.back(), '\n');
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["stacks"].size(), 2u);  // s3 is neither installed nor named
  const auto& m = doc["stacks"][0];
  EXPECT_EQ(m["stack"], "manager");
  EXPECT_EQ(m["name"], "Manager");
  EXPECT_EQ(m["unit"], "qor-manager.service");
  EXPECT_EQ(m["installed"], true);
  EXPECT_EQ(m["systemd"], "active");
  // manager is up in three different ways: a healthy container, a one-shot job that finished with
  // 0, and a running container without a health check.
  EXPECT_EQ(m["ok"], true);
  // The error key is left out when the listing worked, rather than written as an empty string.
  EXPECT_FALSE(m.contains("error"));
  ASSERT_EQ(m["containers"].size(), 3u);
  // Comparing the whole object also fails on an added or missing key, which checks on single
  // fields would not notice.
  EXPECT_EQ(m["containers"][1],
            nlohmann::json::parse(R"({"name":"manager-minio-init","service":"manager-minio-init","state":"exited",
                                      "health":"","ports":"","exit_code":0,"ok":true})"));
  EXPECT_EQ(m["containers"][2]["ports"], "0.0.0.0:80->80/tcp");
  const auto& w = doc["stacks"][1];
  EXPECT_EQ(w["systemd"], "inactive");
  EXPECT_EQ(w["ok"], false);
  EXPECT_EQ(w["containers"][0]["exit_code"], 2);
  EXPECT_EQ(w["containers"][0]["ok"], false);

  // Named and not installed: reported, with why nothing was listed.
  auto named = nlohmann::json::parse(FormatStatusJSON({s3}, true));
  EXPECT_EQ(named["ok"], false);
  ASSERT_EQ(named["stacks"].size(), 1u);
  EXPECT_EQ(named["stacks"][0]["installed"], false);
  EXPECT_EQ(named["stacks"][0]["error"], "docker compose ps: no such file: exit status 14");
  EXPECT_TRUE(named["stacks"][0]["containers"].empty());

  // Nothing reported is still one document.
  auto none = nlohmann::json::parse(FormatStatusJSON({s3}, false));
  // An empty selection gives ok false: nothing running does not count as success.
  EXPECT_EQ(none, nlohmann::json::parse(R"({"ok":false,"stacks":[]})"));
}

TEST(StatusTable, FinishedOneShotIsNotColouredAsAFailure) {
  // Both containers exited with 0 and differ only in being one-shot or not, so the colour can
  // depend on nothing else.
  auto s = stack("s3", true,
                 {{"qor-s3-init", "exited", "", "", "qor-s3-init", 0}, {"qor-s3", "exited", "", "", "qor-s3", 0}},
                 {"qor-s3-init"});
  const std::string out = FormatStatusTable({s});
  // The name column is as wide as the longest name, 11 characters here, plus two spaces. "qor-s3"
  // therefore gets seven spaces.
  EXPECT_NE(out.find("qor-s3-init  exited (0)  "), std::string::npos) << out;
  // Red surrounds the state word only. Padding and exit code stay outside the escape codes, which
  // take no room on screen but would count in a string's length.
  EXPECT_NE(out.find("qor-s3       \033[31mexited\033[0m (0)"), std::string::npos) << out;
}

}  // namespace
}  // namespace qor::service
