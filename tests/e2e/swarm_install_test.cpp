// install, status and scale of the worker on a Swarm, through the real
// binary with a docker stand-in that answers as a Swarm manager of Docker
// 20.10: the checks before anything is written, the stack file in place of
// the Compose file and the unit, the deploy's command line, the wait for
// every task and what status and scale make of the tasks.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "fakes/swarm_answers.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

// The second label marks a node that may keep the worker's data. In kNodes only the first node has
// this set.
const std::map<std::string, std::string> kData = {{"qor.worker", "true"}, {"qor.worker-data", "true"}};
// The id of the first node must equal the one swarmDocker passes to SwarmInfoOutput, so that
// `docker info` and the node listing speak of the same manager.
const std::vector<FakeNode> kNodes = {
    {.id = "r2xq0t7mbm3f5kq9wz1c8d4ve",
     .hostname = "qor-a",
     .role = "manager",
     .leader = true,
     .self = true,
     .labels = kData},
    {.id = "0p6lz3y8hsn4c7u2ajx5gk1wo", .hostname = "qor-b", .labels = kWorkerLabels},
};

const std::string kAgent = "qor-worker_worker-agent";

// Builds n agent tasks numbered from 1, odd ones on qor-a and even ones on qor-b, then one task
// each for the database and redis. Only the last agent takes lastState: agents(3, "starting")
// leaves .1 and .2 running and .3 starting.
std::vector<FakeTask> agents(int n, const std::string& lastState = "running") {
  std::vector<FakeTask> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({kAgent + "." + std::to_string(i), i % 2 ? "qor-a" : "qor-b", i == n ? lastState : "running"});
  }
  out.push_back({"qor-worker_worker-agent-db.1", "qor-a"});
  out.push_back({"qor-worker_worker-agent-redis.1", "qor-a"});
  return out;
}

// A Swarm manager whose stack runs `running` of `agents` wanted agent tasks.
std::string swarmDocker(const std::vector<FakeNode>& nodes, int agentsWanted, int running,
                        const std::string& lastState = "running") {
  // The agent comes first because the status test reads it as services[0]. The other two services
  // are reported as 1 of 1, so only the agent can hold the stack back.
  const std::string services = StackServicesOutput(
      {{kAgent, running, agentsWanted}, {"qor-worker_worker-agent-db", 1, 1}, {"qor-worker_worker-agent-redis", 1, 1}});
  // The script picks its answer by the first two arguments. The quoted QOR_END stops the shell
  // from expanding the text, and the marker must start a line, so each inserted output has to end
  // in a newline. `docker info` with another format prints a directory. Other commands, `stack
  // deploy` among them, succeed silently and change nothing: the counts stay as built here until a
  // test installs a new fake.
  return "case \"$1 $2\" in\n"
         "  'info --format')\n"
         "    [[ \"$3\" == '{{json .Swarm}}' ]] || { echo /var/lib/docker; exit 0; }\n"
         "    cat <<'QOR_END'\n" +
         SwarmInfoOutput("active", true, "r2xq0t7mbm3f5kq9wz1c8d4ve") +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "  'node ls') cat <<'QOR_END'\n" +
         NodeLsOutput(nodes) +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "  'node inspect') cat <<'QOR_END'\n" +
         NodeInspectOutput(nodes) +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "  'stack services') cat <<'QOR_END'\n" +
         services +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "  'stack ps') cat <<'QOR_END'\n" +
         StackPsOutput(agents(agentsWanted, lastState)) +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "esac\n"
         "exit 0\n";
}

config::Config swarmConfig(int replicas) {
  auto cfg = PreparedConfig();
  cfg.Platform.Orchestrator = config::kOrchestratorSwarm;
  cfg.Worker.Replicas = replicas;
  cfg.Worker.ConsoleURL = "https://qor.example.com";
  cfg.Worker.ConsoleUUIDServer = kServerUUID;
  return cfg;
}

constexpr const char* kStackFile = "/opt/qor/etc/docker-stack-worker.yml";

// Each test gets its own fixture object and so its own sandbox. The docker fake is left to the
// tests, since its answers must fit the replica count each one configures.
class SwarmInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test's body from running.
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.AddFake("systemctl", "exit 0");
  }
  Sandbox sb_;
};

TEST_F(SwarmInstall, DeploysTheStackFileAndWaitsForEveryTask) {
  // The fake reports 3 of 3 to match the configured count; the install waits for the tasks, and a
  // fake deploy starts none.
  sb_.AddFake("docker", swarmDocker(kNodes, 3, 3));
  WriteConfig(sb_, swarmConfig(3));
  auto r = sb_.Run({"install", "worker-agent", "--yes", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Instalacao concluida com sucesso!")) << r.out;

  // The stack file, root's only; no Compose file or unit would start a
  // second worker on this host.
  ASSERT_TRUE(sb_.HostExists(kStackFile));
  EXPECT_EQ(sb_.HostMode(kStackFile), 0600u);
  // The newline closes the number, so a count such as 30 would not match.
  EXPECT_TRUE(Has(sb_.ReadHostFile(kStackFile), "      replicas: 3\n"));
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/docker-compose-worker.yml"));
  EXPECT_FALSE(sb_.HostExists("/etc/systemd/system/qor-worker.service"));
  EXPECT_TRUE(sb_.HostExists("/etc/zolt/worker-agent/config/.env"));

  std::vector<std::string> deploys, compose;
  for (const auto& c : sb_.Calls("docker")) {
    if (c.starts_with("docker stack deploy")) deploys.push_back(c);
    // `docker compose version` is left out because it only asks for a version and starts nothing.
    if (c.starts_with("docker compose") && c != "docker compose version") compose.push_back(c);
  }
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_TRUE(Has(deploys[0], "docker stack deploy --prune --with-registry-auth -c ")) << deploys[0];
  EXPECT_TRUE(deploys[0].ends_with("docker-stack-worker.yml qor-worker")) << deploys[0];
  // Nothing reaches a command line but the file's name: no secret.
  auto saved = config::ParseYAML(sb_.ReadHostFile(kInstalledConfig));
  ASSERT_TRUE(saved.has_value());
  // Calls() without a name covers the other fakes' command lines too, not just docker's.
  for (const auto& c : sb_.Calls()) {
    EXPECT_FALSE(Has(c, saved->Services.WorkerDB.Password)) << c;
    EXPECT_FALSE(Has(c, saved->Crypt.Key)) << c;
  }
  EXPECT_TRUE(compose.empty()) << base::Join(compose, "\n");
}

TEST_F(SwarmInstall, RefusesBeforeWritingWhenNoNodeKeepsTheData) {
  std::vector<FakeNode> nodes = kNodes;
  // Takes the data label from the one node that had it. The Swarm is otherwise healthy, so the
  // refusal can only come from the label.
  nodes[0].labels = kWorkerLabels;
  sb_.AddFake("docker", swarmDocker(nodes, 3, 3));
  WriteConfig(sb_, swarmConfig(3));
  const std::string before = sb_.ReadHostFile(kInstalledConfig);
  auto r = sb_.Run({"install", "worker-agent", "--yes", "--skip-checks"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r.err, "qorctl nodes label NO worker-data")) << r.err;
  EXPECT_FALSE(sb_.HostExists(kStackFile));
  EXPECT_FALSE(sb_.HostExists("/etc/zolt/worker-agent/config/.env"));
  // Comparing the whole text shows that not even generated secrets were saved before the refusal.
  EXPECT_EQ(sb_.ReadHostFile(kInstalledConfig), before);
  for (const auto& c : sb_.Calls("docker")) EXPECT_FALSE(c.starts_with("docker stack deploy")) << c;
}

// status: each service's running/wanted count, each task's node, state and
// health; a task still starting keeps the stack from being up (exit 3).
TEST_F(SwarmInstall, StatusShowsTasksAndTheirNodes) {
  sb_.AddFake("docker", swarmDocker(kNodes, 3, 3));
  WriteConfig(sb_, swarmConfig(3));
  ASSERT_EQ(sb_.Run({"install", "worker-agent", "--yes", "--skip-checks"}).exit_code, 0);

  auto r = sb_.Run({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_TRUE(doc["ok"].get<bool>()) << r.out;
  nlohmann::json worker;
  for (const auto& s : doc["stacks"]) {
    // Picks the stack by name, so its position does not matter. If it is not listed, worker stays
    // null and the assertion below stops the test.
    if (s["stack"] == "worker") worker = s;
  }
  ASSERT_TRUE(worker.is_object()) << r.out;
  EXPECT_EQ(worker["orchestrator"], "swarm");
  ASSERT_EQ(worker["services"].size(), 3u);
  const auto& agent = worker["services"][0];
  EXPECT_EQ(agent["name"], "worker-agent");
  EXPECT_EQ(agent["running"], 3);
  EXPECT_EQ(agent["desired"], 3);
  ASSERT_EQ(agent["tasks"].size(), 3u);
  // Index 1 is the second agent task, which agents() puts on qor-b.
  EXPECT_EQ(agent["tasks"][1]["node"], "qor-b");
  EXPECT_EQ(agent["tasks"][1]["health"], "healthy");

  // Only docker's answers change; the installed files stay. Two of three agents run and the third
  // is starting, which gives the "2/3" and "worker-agent.3" looked for below.
  sb_.AddFake("docker", swarmDocker(kNodes, 3, 2, "starting"));
  r = sb_.Run({"status"}, "", {{"CLICOLOR_FORCE", ""}});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "2/3")) << r.out;
  EXPECT_TRUE(Has(r.out, "worker-agent.3")) << r.out;
  EXPECT_TRUE(Has(r.out, "starting")) << r.out;
}

TEST_F(SwarmInstall, ScaleWritesTheCountDeploysAndWaits) {
  sb_.AddFake("docker", swarmDocker(kNodes, 2, 2));
  WriteConfig(sb_, swarmConfig(2));
  ASSERT_EQ(sb_.Run({"install", "worker-agent", "--yes", "--skip-checks"}).exit_code, 0);
  // Forgets the install's own deploy, so that the count below belongs to `scale` alone.
  sb_.ClearCalls();

  // The new fake must be in place before `scale` runs: the command waits for five tasks, and the
  // old fake would go on reporting two.
  sb_.AddFake("docker", swarmDocker(kNodes, 5, 5));
  auto r = sb_.Run({"scale", "worker-agent", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto saved = config::ParseYAML(sb_.ReadHostFile(kInstalledConfig));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Worker.Replicas, 5);
  EXPECT_TRUE(Has(sb_.ReadHostFile(kStackFile), "      replicas: 5\n"));
  int deploys = 0;
  for (const auto& c : sb_.Calls("docker")) deploys += c.starts_with("docker stack deploy") ? 1 : 0;
  EXPECT_EQ(deploys, 1);

  // Covers a zero, a negative number, trailing text after a digit, and a number above the accepted
  // range.
  for (const char* bad : {"0", "-1", "2x", "1001"}) {
    r = sb_.Run({"scale", "worker-agent", bad});
    EXPECT_NE(r.exit_code, 0) << bad;
    EXPECT_TRUE(Has(r.err, "numero de replicas invalido")) << r.err;
  }
  // The count is valid here, so the refusal concerns the stack and not the number.
  r = sb_.Run({"scale", "manager", "3"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r.err, "nao roda no Swarm")) << r.err;
}

}  // namespace
}  // namespace qor::testing
