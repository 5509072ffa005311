// Rendered Compose files against the files kept under data/golden, and the
// shape of each file where the configuration changes it.
// QOR_UPDATE_GOLDEN=1 rewrites the golden files from the current output.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "compose/generator.hpp"
#include "fixtures.hpp"

namespace qor::compose {
namespace {

using testing::DefaultFixture;
using testing::GoldenVariants;

// For "tag-2.0" and "worker" the path ends in /golden/tag-2.0/worker.yml. QOR_TEST_DATA has to be
// defined by the build as a string literal.
std::string goldenPath(const std::string& variant, const std::string& stack) {
  return std::string(QOR_TEST_DATA) + "/golden/" + variant + "/" + stack + ".yml";
}

std::string render(const config::Config& cfg, const std::string& stack) {
  auto gen = NewGenerator(cfg);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a string. A failure is recorded, and the caller goes on with an empty text.
  EXPECT_TRUE(gen.has_value()) << gen.error().message();
  if (!gen) return {};
  auto text = gen->GenerateStack(stack);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text ? *text : std::string();
}

// yaml-cpp walks a mapping in document order, so comparing the result with a list checks the order
// of the services as well as their names.
std::vector<std::string> serviceNames(const YAML::Node& doc) {
  std::vector<std::string> names;
  for (const auto& kv : doc["services"]) names.push_back(kv.first.as<std::string>());
  return names;
}

std::vector<std::string> mapKeys(const YAML::Node& node) {
  std::vector<std::string> keys;
  for (const auto& kv : node) keys.push_back(kv.first.as<std::string>());
  return keys;
}

using Names = std::vector<std::string>;

TEST(GoldenFiles, EveryStackOfEveryVariantMatches) {
  // The variable's presence is what counts: an empty value or "0" also turns the rewrite on.
  const bool update = std::getenv("QOR_UPDATE_GOLDEN") != nullptr;
  for (const auto& v : GoldenVariants()) {
    for (const auto& stack : testing::StackNames()) {
      // Each mismatch is reported with its variant and stack, as in "default/worker", since the
      // loops share one assertion.
      SCOPED_TRACE(v.name + "/" + stack);
      const std::string got = render(v.cfg, stack);
      const std::string path = goldenPath(v.name, stack);
      // In update mode the text is stored and the comparison is skipped, so the run says nothing
      // about whether the output is right. The difference in the golden files has to be read by
      // hand.
      if (update) {
        // A new variant has no directory yet, so it is created before the write.
        ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).has_value());
        ASSERT_TRUE(base::WriteFile(path, got, 0644).has_value());
        continue;
      }
      auto want = base::ReadFile(path);
      // ASSERT ends the whole test at the first missing file, and later stacks are not looked at;
      // a plain mismatch below lets the loops go on.
      ASSERT_TRUE(want.has_value()) << "missing golden file " << path;
      EXPECT_EQ(got, *want);
    }
  }
}

// The Swarm stack file of each stack that has one, with 3 agent tasks, for
// the variants that change it (local or external worker data), under
// golden/swarm-<variant>/.
TEST(GoldenFiles, SwarmStackFilesMatch) {
  const bool update = std::getenv("QOR_UPDATE_GOLDEN") != nullptr;
  for (const auto& v : GoldenVariants()) {
    if (v.name != "default" && v.name != "worker-alert-external") continue;
    // The loop variable is const, so the Swarm settings go into a copy. It is declared before the
    // generator and lives as long, which matters because rendering reads the record.
    auto cfg = v.cfg;
    cfg.Platform.Orchestrator = config::kOrchestratorSwarm;
    cfg.Worker.Replicas = 3;
    auto gen = NewGenerator(cfg);
    ASSERT_TRUE(gen.has_value());
    for (const auto& stack : testing::StackNames()) {
      SCOPED_TRACE(v.name + "/" + stack);
      auto text = gen->GenerateSwarmStack(stack);
      // Find is dereferenced directly: the names come from the same stack table, so the entry
      // exists. SwarmTier decides which outcome is expected, and a stack without it must give an
      // error and not an empty text.
      if (!base::Stacks().Find(stack)->SwarmTier) {
        EXPECT_FALSE(text.has_value()) << "a stack that stays on Compose has no Swarm stack file";
        continue;
      }
      ASSERT_TRUE(text.has_value()) << text.error().message();
      // The prefix keeps these files apart from the Compose ones of the same variant, for example
      // golden/swarm-default/worker.yml beside golden/default/worker.yml.
      const std::string path = goldenPath("swarm-" + v.name, stack);
      if (update) {
        ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).has_value());
        ASSERT_TRUE(base::WriteFile(path, *text, 0644).has_value());
        continue;
      }
      auto want = base::ReadFile(path);
      ASSERT_TRUE(want.has_value()) << "missing golden file " << path;
      EXPECT_EQ(*text, *want);
      // This also guards the stored files: a golden file rewritten with stray blank lines would
      // match above but fail here.
      EXPECT_EQ(text->find("\n\n\n"), std::string::npos) << "sections left empty lines behind";
    }
  }
}

// The orchestrator and the replica count change no Compose file: a host
// that stays on Compose gets exactly the files it always got.
TEST(GoldenFiles, SwarmKeysLeaveComposeFilesAlone) {
  auto swarm = DefaultFixture();
  swarm.Platform.Orchestrator = config::kOrchestratorSwarm;
  // Seven is far from the default of one, so a template that used the count would show it.
  swarm.Worker.Replicas = 7;
  for (const auto& stack : testing::StackNames()) {
    // Whole texts are compared, so even a changed comment or blank line would fail.
    EXPECT_EQ(render(swarm, stack), render(DefaultFixture(), stack)) << stack;
  }
}

TEST(GoldenFiles, DefaultManagerHasEightServicesInOrder) {
  const auto doc = YAML::Load(render(DefaultFixture(), "manager"));
  EXPECT_EQ(mapKeys(doc), (Names{"services", "volumes", "networks"}));
  // The order is part of the expectation: data services first, then the bucket setup, then the
  // balancer and the application.
  EXPECT_EQ(serviceNames(doc), (Names{"manager-db", "manager-redis", "manager-minio", "manager-minio-init",
                                      "manager-balancer", "manager-frontend", "manager-task", "manager-api"}));
  // The init service is not among the dependencies of manager-task; the three data services are.
  EXPECT_EQ(mapKeys(doc["services"]["manager-task"]["depends_on"]),
            (Names{"manager-db", "manager-redis", "manager-minio"}));
  // manager-redis has no named volume, so only the database and the object store add a data volume
  // here.
  EXPECT_EQ(mapKeys(doc["volumes"]), (Names{"manager-db-data", "manager-minio-data", "manager-balancer-certs",
                                            "manager-balancer-logs", "manager-log", "manager-storage"}));
  for (const auto& kv : doc["services"]) {
    EXPECT_EQ(kv.second["container_name"].as<std::string>(), kv.first.as<std::string>());
    // The init service is expected to run once and stay stopped. The other services must come back
    // after a failure or a reboot unless someone stopped them.
    const std::string restart = kv.first.as<std::string>() == "manager-minio-init" ? "no" : "unless-stopped";
    EXPECT_EQ(kv.second["restart"].as<std::string>(), restart);
    EXPECT_EQ(kv.second["networks"][0].as<std::string>(), "manager-network");
  }
  EXPECT_EQ(doc["networks"]["manager-network"]["driver"].as<std::string>(), "bridge");
}

TEST(GoldenFiles, ExternalManagerServicesLeaveOnlyTheApplication) {
  auto cfg = DefaultFixture();
  testing::MakeExternal(cfg.Services.ManagerDB, "db.example", 5432);
  testing::MakeExternal(cfg.Services.ManagerRedis, "redis.example", 6379);
  testing::MakeExternal(cfg.Services.ManagerMinio, "s3.example", 9000);
  const std::string text = render(cfg, "manager");
  const auto doc = YAML::Load(text);
  EXPECT_EQ(serviceNames(doc), (Names{"manager-balancer", "manager-frontend", "manager-task", "manager-api"}));
  // The key stays, with no entries.
  const auto deps = doc["services"]["manager-task"]["depends_on"];
  ASSERT_TRUE(deps.IsDefined());
  // A bare "depends_on:" would be read as null, not as a mapping, so the type is checked as well
  // as the size.
  EXPECT_TRUE(deps.IsMap());
  EXPECT_EQ(deps.size(), 0u);
  // The raw text pins the exact form, which the parsed node cannot show.
  EXPECT_NE(text.find("    depends_on: {}\n"), std::string::npos);
  // Of the six default volumes, manager-db-data and manager-minio-data go away with the services
  // that used them.
  EXPECT_EQ(mapKeys(doc["volumes"]),
            (Names{"manager-balancer-certs", "manager-balancer-logs", "manager-log", "manager-storage"}));
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << "sections left empty lines behind";
}

TEST(GoldenFiles, EachManagerServiceFollowsItsOwnMode) {
  auto cfg = DefaultFixture();
  testing::MakeExternal(cfg.Services.ManagerRedis, "redis.example", 6379);
  const auto doc = YAML::Load(render(cfg, "manager"));
  // Eight services less manager-redis leave seven. manager-minio-init stays because it follows the
  // mode of manager-minio, not that of Redis.
  EXPECT_EQ(serviceNames(doc), (Names{"manager-db", "manager-minio", "manager-minio-init", "manager-balancer",
                                      "manager-frontend", "manager-task", "manager-api"}));
  EXPECT_EQ(mapKeys(doc["services"]["manager-task"]["depends_on"]), (Names{"manager-db", "manager-minio"}));
}

TEST(GoldenFiles, BalancerPortsAreQuotedMappings) {
  auto cfg = DefaultFixture();
  cfg.Manager.HTTPPort = 81;
  cfg.Manager.HTTPSPort = 444;
  const std::string text = render(cfg, "manager");
  // The raw text is searched because as<std::string>() would give the same result with or without
  // the quotes. The configured host port is on the left; the container ports 80 and 443 stay
  // fixed.
  EXPECT_NE(text.find("      - \"81:80\"\n      - \"444:443\"\n"), std::string::npos);
}

TEST(GoldenFiles, ImageTagReachesOnlyTheApplicationImages) {
  auto cfg = DefaultFixture();
  cfg.Platform.ImageTag = "2.0";
  // Images are sorted by their prefix: those under the qorvane path of the default registry go to
  // app, the rest to pub. A tag leaking into a third-party image would show in the second list.
  std::vector<std::string> app, pub;
  for (const auto& stack : testing::StackNames()) {
    const auto doc = YAML::Load(render(cfg, stack));
    for (const auto& kv : doc["services"]) {
      const auto image = kv.second["image"].as<std::string>();
      (image.starts_with(std::string(config::kDefaultImageRegistry) + "/qorvane/") ? app : pub).push_back(image);
    }
  }
  const std::string prefix = std::string(config::kDefaultImageRegistry) + "/qorvane/";
  // manager-api appears twice because manager-task and manager-api run the same image. The list
  // follows stack order, then service order.
  EXPECT_EQ(app, (Names{prefix + "manager-frontend:2.0", prefix + "manager-api:2.0", prefix + "manager-api:2.0",
                        prefix + "worker-agent:2.0", prefix + "alert-report:2.0"}));
  // Repeated images are kept on purpose: the list has one entry per service, so a dropped or added
  // service also fails here.
  EXPECT_EQ(pub,
            (Names{"postgres:15", "redis:6.0.9", "minio/minio:latest", "minio/mc:latest", "traefik:v3.3", "postgres:15",
                   "redis:7.0", "redis:6.0.9", "postgres:15", "redis:7.0", "minio/minio:latest", "minio/mc:latest"}));
}

TEST(GoldenFiles, ExternalWorkerAndAlertServices) {
  auto cfg = DefaultFixture();
  testing::MakeExternal(cfg.Services.WorkerDB, "wdb.example", 5432);
  testing::MakeExternal(cfg.Services.WorkerRedis, "wredis.example", 6379);
  testing::MakeExternal(cfg.Services.AlertRedis, "aredis.example", 6379);
  const auto worker = YAML::Load(render(cfg, "worker"));
  EXPECT_EQ(serviceNames(worker), (Names{"worker-agent"}));
  // With both data services external nothing in the file is left to wait for.
  EXPECT_EQ(worker["services"]["worker-agent"]["depends_on"].size(), 0u);
  EXPECT_EQ(mapKeys(worker["volumes"]), (Names{"worker-log", "worker-storage", "worker-backup"}));
  const auto alert = YAML::Load(render(cfg, "alert-report"));
  EXPECT_EQ(serviceNames(alert), (Names{"alert-report"}));
  EXPECT_EQ(alert["services"]["alert-report"]["depends_on"].size(), 0u);
  // The alert stack joins a network it does not create, so the manager stack has to be up first.
  EXPECT_TRUE(alert["networks"]["manager-network"]["external"].as<bool>());
  // Compose names a network project_network: the project qor-manager and the network
  // manager-network give this name. Renaming either one breaks the link between the two stacks.
  EXPECT_EQ(alert["networks"]["manager-network"]["name"].as<std::string>(), "qor-manager_manager-network");

  // Only the worker database local: one dependency.
  cfg.Services.WorkerDB.Mode = config::kModeLocal;
  // The mode alone is set back, and the external host is still in the record. The service, its
  // dependency and its volume must return all the same.
  const auto mixed = YAML::Load(render(cfg, "worker"));
  EXPECT_EQ(serviceNames(mixed), (Names{"worker-agent-db", "worker-agent"}));
  EXPECT_EQ(mapKeys(mixed["services"]["worker-agent"]["depends_on"]), (Names{"worker-agent-db"}));
  // Compared with the fully external case, worker-db-data is the one volume added.
  EXPECT_EQ(mapKeys(mixed["volumes"]), (Names{"worker-db-data", "worker-log", "worker-storage", "worker-backup"}));
}

TEST(GoldenFiles, DatabaseAndS3StacksIgnoreTheModes) {
  auto local = DefaultFixture();
  auto external = DefaultFixture();
  testing::MakeExternal(external.Services.ManagerDB, "db.example", 5433);
  testing::MakeExternal(external.Services.ManagerRedis, "redis.example", 6380);
  testing::MakeExternal(external.Services.ManagerMinio, "s3.example", 9002);
  for (const std::string stack : {"database", "s3"}) {
    // These stacks exist to run the services themselves, so pointing the manager elsewhere must
    // not change them.
    EXPECT_EQ(render(local, stack), render(external, stack)) << stack;
  }
  EXPECT_EQ(serviceNames(YAML::Load(render(local, "database"))), (Names{"qor-database", "qor-database-redis"}));
  EXPECT_EQ(serviceNames(YAML::Load(render(local, "s3"))), (Names{"qor-s3", "qor-s3-init"}));
}

}  // namespace
}  // namespace qor::compose
