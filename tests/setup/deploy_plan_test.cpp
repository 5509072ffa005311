// The deployment plan against the reference copies every room keeps of its
// files: the plan renders each kind exactly as those files hold it.

#include "setup/deploy_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "compose/fixtures.hpp"
#include "config/reader.hpp"
#include "setup/directories.hpp"

namespace qor::setup {
namespace {

// Reads a reference copy by its path below the tests directory. A missing file is recorded as a
// non-fatal failure and gives an empty string, so the test goes on and the comparison that called
// this one fails too, instead of dereferencing a result that holds nothing.
std::string source(const std::string& rel) {
  auto text = base::ReadFile(std::string(QOR_SOURCE_DIR) + "/tests/" + rel);
  EXPECT_TRUE(text) << "missing reference copy tests/" << rel;
  return text ? *text : std::string();
}

// The names come from the catalogue rather than from a list here, so a stack added there is
// planned and compared by these tests without an edit, and needs its reference copies before they
// pass.
std::vector<std::string> allStacks() {
  std::vector<std::string> out;
  for (const auto& e : base::Stacks().All()) out.emplace_back(e.Stack);
  return out;
}

// Matches the full path exactly. The pointer refers to an element of files, so it is good only
// while that vector lives and keeps its elements in place. No match gives nullptr, which must be
// ruled out before the text is read.
const StackFile* find(const std::vector<StackFile>& files, const std::string& path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Compose files, balancer files and units of every golden variant.
TEST(DeployPlan, EveryFileMatchesItsReferenceCopyInEveryVariant) {
  const base::HostPaths host;
  for (const auto& v : compose::testing::GoldenVariants()) {
    // Both traces add their name to failures raised inside the loops. Without them a mismatch
    // would not tell which variant or stack it belongs to.
    SCOPED_TRACE(v.name);
    auto plan = DeployPlan(v.cfg, allStacks(), host);
    // A plan that fails ends the whole test here, so the variants after it are not looked at in
    // that run.
    ASSERT_TRUE(plan) << plan.error().message();
    for (const auto& stack : allStacks()) {
      SCOPED_TRACE(stack);
      const auto* composeFile = find(*plan, "/opt/qor/etc/docker-compose-" + stack + ".yml");
      ASSERT_NE(composeFile, nullptr);
      EXPECT_EQ(composeFile->text, source("compose/data/golden/" + v.name + "/" + stack + ".yml"));
      const auto* unit = find(*plan, "/etc/systemd/system/qor-" + stack + ".service");
      ASSERT_NE(unit, nullptr);
      // The path of this copy holds no variant name, unlike the Compose one above: the unit of a
      // stack must come out the same whatever the configuration.
      EXPECT_EQ(unit->text, source("systemd/data/qor-" + stack + ".service"));
    }
    const auto* staticFile = find(*plan, "/opt/qor/etc/traefik/traefik.yml");
    ASSERT_NE(staticFile, nullptr);
    // One copy serves every port other than 443. Two variants with different ports, neither of
    // them 443, pass only if their static files are identical.
    const bool otherPort = v.cfg.Manager.HTTPSPort != 443;
    EXPECT_EQ(staticFile->text,
              source(otherPort ? "service/data/balancer/traefik-444.yml" : "service/data/balancer/traefik.yml"));
    const auto* dynamicFile = find(*plan, "/opt/qor/etc/traefik/config/dynamic.yml");
    ASSERT_NE(dynamicFile, nullptr);
    // A single copy for all variants, so the dynamic file must not vary with the port or with
    // anything else the variants change.
    EXPECT_EQ(dynamicFile->text, source("service/data/balancer/dynamic.yml"));
  }
}

// The .env files of a configuration with a distinct value in every key.
TEST(DeployPlan, EnvFilesMatchTheirReferenceCopies) {
  // Because the values differ from key to key, a variable filled from the wrong key changes the
  // text. With shared or default values the mix-up could go unseen.
  auto cfg = config::ParseYAML(source("config/data/every-key.yml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto plan = DeployPlan(*cfg, allStacks(), base::HostPaths{});
  ASSERT_TRUE(plan) << plan.error().message();
  // Walks the service table and not the plan, so a service whose .env the plan leaves out fails
  // too. The row's key names both sides: worker-agent looks up /etc/zolt/worker-agent/config/.env
  // and compares it with worker-agent.env.
  for (const auto& row : AllServiceDirs()) {
    SCOPED_TRACE(row.Key);
    const auto* env = find(*plan, "/etc/zolt/" + row.Key + "/config/.env");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->text, source("setup/data/every-key/" + row.Key + ".env"));
  }
}

// Where each file goes, its kind, the mode and directory mode a new one
// gets, and the containers a change recreates, on a relocated root.
TEST(DeployPlan, ListsEveryFileOfTheStacksInCatalogueOrder) {
  const auto host = base::HostPaths::Under("/r");
  // The stacks are asked for with the worker first, while the expected rows begin with the
  // manager: the order of the plan does not follow the order of the request.
  auto plan = DeployPlan(compose::testing::DefaultFixture(), {"worker", "manager"}, host);
  ASSERT_TRUE(plan) << plan.error().message();
  // These lists are compared as vectors, so the order of the names counts as well as the names.
  const std::vector<std::string> managerContainers = {"manager-db",         "manager-redis",    "manager-minio",
                                                      "manager-minio-init", "manager-balancer", "manager-frontend",
                                                      "manager-task",       "manager-api"};
  const std::vector<std::string> workerContainers = {"worker-agent-db", "worker-agent-redis", "worker-agent"};
  struct Row {
    FileKind kind;
    std::string stack, path;
    mode_t mode, dir_mode;
    std::vector<std::string> containers;
  };
  // Within a stack the .env comes first and the unit last. The .env is 0600 in a 0700 directory,
  // tighter than the rest. An empty container list means a change to that file recreates nothing:
  // that holds for dynamic.yml and the units, while traefik.yml recreates the balancer alone.
  const std::vector<Row> want = {
      {FileKind::Env, "manager", "/r/etc/zolt/manager/config/.env", 0600, 0700, managerContainers},
      {FileKind::Compose, "manager", "/r/opt/qor/etc/docker-compose-manager.yml", 0640, 0755, managerContainers},
      {FileKind::Balancer, "manager", "/r/opt/qor/etc/traefik/traefik.yml", 0640, 0755, {"manager-balancer"}},
      {FileKind::Balancer, "manager", "/r/opt/qor/etc/traefik/config/dynamic.yml", 0640, 0755, {}},
      {FileKind::Unit, "manager", "/r/etc/systemd/system/qor-manager.service", 0644, 0755, {}},
      {FileKind::Env, "worker", "/r/etc/zolt/worker-agent/config/.env", 0600, 0700, workerContainers},
      {FileKind::Compose, "worker", "/r/opt/qor/etc/docker-compose-worker.yml", 0640, 0755, workerContainers},
      {FileKind::Unit, "worker", "/r/etc/systemd/system/qor-worker.service", 0644, 0755, {}},
  };
  // Stops before the loop if the sizes differ. A shorter plan would be indexed past its end, and
  // the extra files of a longer one would go unchecked.
  ASSERT_EQ(plan->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& f = (*plan)[i];
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.kind, want[i].kind);
    EXPECT_EQ(f.stack, want[i].stack);
    EXPECT_EQ(f.path, want[i].path);
    EXPECT_EQ(f.mode, want[i].mode);
    EXPECT_EQ(f.dir_mode, want[i].dir_mode);
    // The owner is the same for all rows, so it has no field in Row.
    EXPECT_EQ(f.owner, "root");
    EXPECT_EQ(f.containers, want[i].containers);
  }
  // The unit names the Compose file where the plan puts it.
  EXPECT_NE(plan->back().text.find("-f /r/opt/qor/etc/docker-compose-worker.yml -p qor-worker up\n"),
            std::string::npos);
}

// Under platform.orchestrator swarm the worker's files are its .env and
// its Swarm stack file (the golden copy), readable by root only: no Compose
// project or unit would start a second worker on this host. The other
// stacks keep exactly their files.
TEST(DeployPlan, SwarmWorkerHasItsStackFileInsteadOfComposeAndUnit) {
  const auto host = base::HostPaths::Under("/r");
  // The variable may share its name with the namespace: lookup of a name before :: ignores
  // variables, so the initializer still finds compose::testing.
  auto compose = compose::testing::DefaultFixture();
  auto swarm = compose;
  swarm.Platform.Orchestrator = config::kOrchestratorSwarm;
  swarm.Worker.Replicas = 3;
  auto plan = DeployPlan(swarm, {"worker", "manager"}, host);
  ASSERT_TRUE(plan) << plan.error().message();
  // The yardstick for the other stack: the manager planned from the same fixture, before the
  // orchestrator is switched.
  auto single = DeployPlan(compose, {"manager"}, host);
  ASSERT_TRUE(single) << single.error().message();
  std::vector<StackFile> worker;
  for (const auto& f : *plan) {
    if (f.stack == "worker") {
      worker.push_back(f);
    } else {
      // A file that is not the worker's must sit at the same path in the plan without Swarm and
      // hold the same text.
      const auto* same = find(*single, f.path);
      ASSERT_NE(same, nullptr) << f.path;
      EXPECT_EQ(f.text, same->text) << f.path;
    }
  }
  // Has to stop the test on a mismatch, since worker[0] and worker[1] are read below.
  ASSERT_EQ(worker.size(), 2u);
  EXPECT_EQ(worker[0].kind, FileKind::Env);
  EXPECT_EQ(worker[0].path, "/r/etc/zolt/worker-agent/config/.env");
  // The worker's .env must not depend on the orchestrator, so it is compared with the one from the
  // Compose configuration. The temporary plan lives until the end of the full expression, long
  // enough for the pointer that find returns.
  EXPECT_EQ(worker[0].text, find(*DeployPlan(compose, {"worker"}, host), worker[0].path)->text);
  EXPECT_EQ(worker[1].kind, FileKind::SwarmStack);
  EXPECT_EQ(worker[1].path, "/r/opt/qor/etc/docker-stack-worker.yml");
  EXPECT_EQ(worker[1].mode, 0600);
  EXPECT_EQ(worker[1].text, source("compose/data/golden/swarm-default/worker.yml"));
  // Containers on this host: none; the Swarm places the tasks.
  EXPECT_TRUE(worker[1].containers.empty());
  EXPECT_EQ(std::string(KindWord(FileKind::SwarmStack)), "stack swarm");
}

// Three refusals from different places: an unknown stack name, a port out of range and a value
// that cannot be written to a .env file. The last two must come out through DeployPlan as its own
// error.
TEST(DeployPlan, FailuresNameTheirCause) {
  auto unknown = StackFiles(config::NewDefault(), "nope", base::HostPaths{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "stack desconhecida: nope");

  auto cfg = compose::testing::DefaultFixture();
  cfg.Manager.HTTPSPort = 0;
  auto port = DeployPlan(cfg, {"manager"}, base::HostPaths{});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "manager.https_port invalida: 0");

  // Starts again from a fresh fixture. With the port still 0, this case would not isolate the
  // password as the cause.
  cfg = compose::testing::DefaultFixture();
  // A line break would split the variable over two lines of the .env file. Just a part of the
  // message is matched here, so the wording around it can change without breaking this test.
  cfg.Services.WorkerDB.Password = "two\nlines";
  auto env = DeployPlan(cfg, {"worker"}, base::HostPaths{});
  ASSERT_FALSE(env);
  EXPECT_NE(env.error().message().find("caractere de controle"), std::string::npos) << env.error().message();
}

}  // namespace
}  // namespace qor::setup
