// A worker tier on the Swarm: what the manager's engine says of a stack's
// services and tasks (Docker 20.10's JSON lines), when the stack counts as
// up, the wait for it, the checks before a deploy and the calls that
// change it.

#include "service/swarm_tier.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "docker/swarm_stack.hpp"
#include "fakes/fakes.hpp"
#include "fakes/swarm_answers.hpp"

namespace qor::service {
namespace {

using qor::testing::Failed;
using qor::testing::FakeClock;
using qor::testing::FakeNode;
using qor::testing::FakeRunner;
using qor::testing::FakeService;
using qor::testing::FakeTask;
using qor::testing::Ok;
using qor::testing::StackPsOutput;
using qor::testing::StackServicesOutput;

const std::string kAgent = "qor-worker_worker-agent";
const std::string kDB = "qor-worker_worker-agent-db";
const std::string kRedis = "qor-worker_worker-agent-redis";

const base::StackEntry& worker() { return *base::Stacks().Find("worker"); }

// A stack file declaring the three services, written where the tier looks.
struct Tier {
  qor::testing::TempDir dir;
  FakeClock clock;
  FakeRunner runner;
  SwarmTier tier{runner, clock, dir.path()};
  Tier() {
    EXPECT_TRUE(base::WriteFile(compose::SwarmStackFilePath(dir.path(), "worker"),
                                "version: \"3.8\"\nservices:\n  worker-agent-db:\n    image: postgres:15\n"
                                "  worker-agent-redis:\n    image: redis:7.0\n  worker-agent:\n    image: a\n",
                                0600)
                    .has_value());
  }
  void Answer(const std::vector<FakeService>& services, const std::vector<FakeTask>& tasks) {
    runner.On({"docker", "stack", "services"}, Ok(StackServicesOutput(services)));
    runner.Allow({"docker", "stack", "ps"}, Ok(StackPsOutput(tasks)));
  }
};

std::vector<FakeService> allServices(int agents) { return {{kAgent, agents, agents}, {kDB, 1, 1}, {kRedis, 1, 1}}; }

std::vector<FakeTask> agentTasks(int n, const std::string& state = "running") {
  std::vector<FakeTask> out;
  for (int i = 1; i <= n; ++i) out.push_back({kAgent + "." + std::to_string(i), i % 2 ? "qor-a" : "qor-b", state});
  return out;
}

TEST(SwarmStackParse, ServicesAndTasksAsDocker20Prints) {
  auto services = docker::ParseStackServices(
      R"j({"ID":"k3","Image":"r.example/qorvane/worker-agent:1.0@sha256:abc","Mode":"replicated","Name":"qor-worker_worker-agent","Ports":"","Replicas":"2/3 (max 2 per node)"}
{"ID":"k4","Image":"postgres:15","Mode":"replicated","Name":"qor-worker_worker-agent-db","Ports":"","Replicas":"1/1"}
)j");
  ASSERT_TRUE(services.has_value()) << services.error().message();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0], (docker::SwarmService{kAgent, "r.example/qorvane/worker-agent:1.0", 2, 3}));
  EXPECT_EQ((*services)[1], (docker::SwarmService{kDB, "postgres:15", 1, 1}));

  for (const char* bad : {R"j({"Name":"x","Replicas":"2"})j", R"j({"Name":"x","Replicas":"-1/2"})j",
                          R"j({"Name":"","Replicas":"1/1"})j", "not json"}) {
    EXPECT_FALSE(docker::ParseStackServices(bad).has_value()) << bad;
  }

  auto tasks = docker::ParseStackTasks(
      R"j({"CurrentState":"Starting 3 seconds ago","DesiredState":"Running","Error":"","ID":"t1","Image":"a:1","Name":"qor-worker_worker-agent.2","Node":"qor-b","Ports":""}
{"CurrentState":"Failed 1 minute ago","DesiredState":"Shutdown","Error":"task: non-zero exit (1)","ID":"t2","Image":"a:2","Name":"qor-worker_worker-agent.2","Node":"qor-a","Ports":""}
)j");
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].State, "starting");
  EXPECT_EQ((*tasks)[0].DesiredState, "running");
  EXPECT_EQ((*tasks)[0].Service(), kAgent);
  EXPECT_EQ((*tasks)[1].State, "failed");
  EXPECT_EQ((*tasks)[1].Error, "task: non-zero exit (1)");
}

TEST(SwarmStackParse, UpdateStatusOfAService) {
  auto svc = docker::ParseServiceInspect(R"j([{"ID":"k3","Spec":{"Name":"qor-worker_worker-agent",
      "TaskTemplate":{"ContainerSpec":{"Image":"r.example/qorvane/worker-agent:1.0@sha256:abc"}},
      "Mode":{"Replicated":{"Replicas":3}}},
      "UpdateStatus":{"State":"rollback_completed","Message":"rollback completed"}}])j");
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  EXPECT_EQ(svc->Image, "r.example/qorvane/worker-agent:1.0");
  EXPECT_EQ(svc->Replicas, 3);
  EXPECT_EQ(svc->Update.State, "rollback_completed");
  EXPECT_FALSE(docker::ParseServiceInspect("[]").has_value());
}

// The one verdict: every declared service wants tasks and runs them all,
// every task meant to run runs (healthy: the engine says "starting" until
// the health check passes).
TEST(SwarmVerdict, WhenAStackIsUp) {
  struct Case {
    const char* name;
    std::vector<FakeService> services;
    std::vector<FakeTask> tasks;
    bool up;
    std::string why;  // what DescribeSwarmNotUp must name
  };
  auto tasks3 = agentTasks(3);
  auto starting = agentTasks(3);
  starting[2].state = "starting";
  auto pending = agentTasks(3);
  pending[1] = {kAgent + ".2", "", "pending", "running", "no suitable node (scheduling constraints not satisfied)"};
  auto withOld = agentTasks(3);
  withOld.push_back({kAgent + ".1", "qor-a", "failed", "shutdown", "task: non-zero exit (1)"});
  const std::vector<Case> cases = {
      {"all running", allServices(3), tasks3, true, ""},
      {"one task still starting", allServices(3), starting, false, "worker-agent.3 em qor-a(starting)"},
      {"below the desired count",
       {{kAgent, 2, 3}, {kDB, 1, 1}, {kRedis, 1, 1}},
       agentTasks(2),
       false,
       "worker-agent(2/3)"},
      {"a task no node takes", allServices(3), pending, false, "worker-agent.2 em nenhum no(pending: no suitable node"},
      {"a failed task of the past does not count", allServices(3), withOld, true, ""},
      {"scaled to zero", {{kAgent, 0, 0}, {kDB, 0, 0}, {kRedis, 0, 0}}, {}, false, "worker-agent(0/0)"},
      {"a declared service missing", {{kAgent, 3, 3}, {kDB, 1, 1}}, tasks3, false, "worker-agent-redis(ausente)"},
      {"no services at all", {}, {}, false, "nao tem servicos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tier t;
    t.Answer(c.services, c.tasks);
    const auto st = t.tier.Read(worker());
    EXPECT_EQ(SwarmStackUp(st), c.up) << DescribeSwarmNotUp(st);
    if (!c.up) {
      EXPECT_NE(DescribeSwarmNotUp(st).find(c.why), std::string::npos) << DescribeSwarmNotUp(st);
    }
  }
}

TEST(SwarmVerdict, AnEngineThatCannotAnswerIsNotUp) {
  Tier t;
  t.runner.On({"docker", "stack", "services"},
              Failed(1, "Error response from daemon: This node is not a swarm manager."));
  const auto st = t.tier.Read(worker());
  EXPECT_FALSE(SwarmStackUp(st));
  EXPECT_NE(DescribeSwarmNotUp(st).find("not a swarm manager"), std::string::npos);
}

TEST(SwarmWait, PollsUntilEveryTaskIsHealthy) {
  Tier t;
  auto starting = agentTasks(3);
  starting[0].state = "starting";
  t.runner.OnSequence({"docker", "stack", "services"},
                      {Ok(StackServicesOutput({{kAgent, 2, 3}, {kDB, 1, 1}, {kRedis, 1, 1}})),
                       Ok(StackServicesOutput(allServices(3)))});
  t.runner.OnSequence({"docker", "stack", "ps"}, {Ok(StackPsOutput(starting)), Ok(StackPsOutput(agentTasks(3)))});
  ASSERT_TRUE(t.tier.WaitHealthy(worker(), std::chrono::seconds(60)).has_value());
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));
}

TEST(SwarmWait, NamesTheTasksNotReadyAtTheDeadline) {
  Tier t;
  auto starting = agentTasks(3);
  starting[1].state = "starting";
  t.Answer({{kAgent, 2, 3}, {kDB, 1, 1}, {kRedis, 1, 1}}, starting);
  auto st = t.tier.WaitHealthy(worker(), std::chrono::seconds(12));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("worker-agent(2/3), worker-agent.2 em qor-b(starting)"), std::string::npos)
      << st.error().message();
  // 5 + 5 + 2: the last look at the deadline.
  EXPECT_EQ(t.clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(5),
                                                                    std::chrono::seconds(2)}));
}

std::string nodeAnswers(FakeRunner& r, const std::vector<FakeNode>& nodes) {
  r.On({"docker", "info"}, Ok(qor::testing::SwarmInfoOutput("active", true, "r2xq0t7mbm3f5kq9wz1c8d4ve")));
  r.On({"docker", "node", "ls"}, Ok(qor::testing::NodeLsOutput(nodes)));
  r.On({"docker", "node", "inspect"}, Ok(qor::testing::NodeInspectOutput(nodes)));
  return {};
}

// Before anything is written: a manager, a node for the agents and exactly
// one for the data, each refusal with the command that puts it right.
TEST(SwarmPlacement, RefusesWhatWouldLeaveTasksPending) {
  const std::map<std::string, std::string> data = {{"qor.worker-data", "true"}};
  const std::map<std::string, std::string> both = {{"qor.worker", "true"}, {"qor.worker-data", "true"}};
  struct Case {
    const char* name;
    std::vector<FakeNode> nodes;
    bool localData;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"agents and data placed",
       {{"r2xq0t7mbm3f5kq9wz1c8d4ve", "qor-a", "manager", "ready", "active", true, true, both},
        {"0p6lz3y8hsn4c7u2ajx5gk1wo", "qor-b", "worker", "ready", "active", false, false, qor::testing::kWorkerLabels}},
       true,
       ""},
      {"no worker label",
       {{"r2xq0t7mbm3f5kq9wz1c8d4ve", "qor-a", "manager", "ready", "active", true, true, data}},
       true,
       "qorctl nodes label NO worker'"},
      {"the labelled node is drained",
       {{"r2xq0t7mbm3f5kq9wz1c8d4ve", "qor-a", "manager", "ready", "drain", true, true, both}},
       true,
       "qorctl nodes label NO worker'"},
      {"no data label",
       {{"r2xq0t7mbm3f5kq9wz1c8d4ve", "qor-a", "manager", "ready", "active", true, true, qor::testing::kWorkerLabels}},
       true,
       "qorctl nodes label NO worker-data'"},
      {"external data needs no data label",
       {{"r2xq0t7mbm3f5kq9wz1c8d4ve", "qor-a", "manager", "ready", "active", true, true, qor::testing::kWorkerLabels}},
       false,
       ""},
      {"two data nodes",
       {{"r2xq0t7mbm3f5kq9wz1c8d4ve", "qor-a", "manager", "ready", "active", true, true, both},
        {"0p6lz3y8hsn4c7u2ajx5gk1wo", "qor-b", "worker", "ready", "active", false, false, data}},
       true,
       "(qor-a, qor-b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tier t;
    nodeAnswers(t.runner, c.nodes);
    auto cfg = config::NewDefault();
    cfg.Platform.Orchestrator = config::kOrchestratorSwarm;
    if (!c.localData) {
      cfg.Services.WorkerDB.Mode = config::kModeExternal;
      cfg.Services.WorkerRedis.Mode = config::kModeExternal;
    }
    auto st = t.tier.CheckPlacement(cfg, worker());
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
}

TEST(SwarmPlacement, AnEngineOutsideASwarmIsToldToInit) {
  Tier t;
  t.runner.On({"docker", "info"}, Ok(qor::testing::SwarmInfoOutput("inactive")));
  auto cfg = config::NewDefault();
  auto st = t.tier.CheckPlacement(cfg, worker());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("docker swarm init"), std::string::npos);
}

TEST(SwarmOps, DeployStopAndRestartSayWhatTheyRun) {
  Tier t;
  t.runner.On({"docker", "stack", "deploy"}, Ok());
  t.runner.On({"docker", "stack", "services"}, Ok(StackServicesOutput(allServices(3))));
  t.runner.On({"docker", "service", "scale"}, Ok());
  t.runner.On({"docker", "service", "update"}, Ok());
  ASSERT_TRUE(t.tier.Deploy(worker()).has_value());
  ASSERT_TRUE(t.tier.Stop(worker()).has_value());
  ASSERT_TRUE(t.tier.Restart(worker()).has_value());
  const auto argv = t.runner.Argvs();
  const std::string file = compose::SwarmStackFilePath(t.dir.path(), "worker");
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], (qor::testing::Argv{"docker", "stack", "deploy", "--prune", "--with-registry-auth", "-c", file,
                                         "qor-worker"}));
  // Scaled to zero, not removed: the services keep their volumes and settings.
  EXPECT_EQ(argv[2],
            (qor::testing::Argv{"docker", "service", "scale", "--detach", kAgent + "=0", kDB + "=0", kRedis + "=0"}));
  EXPECT_EQ(argv[4], (qor::testing::Argv{"docker", "service", "update", "--detach", "--force", kAgent}));
}

TEST(SwarmOps, DeployWithoutAStackFileRunsNothing) {
  qor::testing::TempDir dir;
  FakeClock clock;
  FakeRunner runner;
  SwarmTier tier(runner, clock, dir.path());
  auto st = tier.Deploy(worker());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("docker-stack-worker.yml"), std::string::npos);
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace qor::service
