// What an upgrade recreates in a stack, from the two Compose files and what runs.

#include "service/upgrade_plan.hpp"

#include <gtest/gtest.h>

#include "service/stack_health.hpp"

namespace qor::service {
namespace {

const std::string kCurrent = R"(services:
  db:
    image: postgres:15
    environment:
      - POSTGRES_PASSWORD=a
  api:
    image: reg.example/qorvane/api:1.0
    environment:
      - THREADS=4
  web:
    image: "reg.example/qorvane/web:1.0"
  init:
    image: minio/mc:latest
)";

std::string next(const std::string& tag, const std::string& dbPassword = "a", const std::string& threads = "4") {
  return "services:\n  db:\n    image: postgres:15\n    environment:\n      - POSTGRES_PASSWORD=" + dbPassword +
         "\n  api:\n    image: reg.example/qorvane/api:" + tag + "\n    environment:\n      - THREADS=" + threads +
         "\n  web:\n    image: reg.example/qorvane/web:" + tag + "\n  init:\n    image: minio/mc:latest\n";
}

StackFacts running() {
  StackFacts f;
  f.containers = {{"db", "db"}, {"api", "api"}, {"web", "web"}, {"init", "init"}};
  f.running = {{"db", "sha256:pg"}, {"api", "sha256:api1"}, {"web", "sha256:web1"}, {"init", "sha256:mc"}};
  f.images = {{"postgres:15", "sha256:pg"},
              {"minio/mc:latest", "sha256:mc"},
              {"reg.example/qorvane/api:1.0", "sha256:api1"},
              {"reg.example/qorvane/web:1.0", "sha256:web1"}};
  return f;
}

const std::set<std::string> kPlatform = {"api", "web"};

TEST(UpgradePlan, PlatformServicesAreThoseThatFollowTheTag) {
  auto p = PlatformServices(next("2.0"), next("probe"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, kPlatform);
  EXPECT_FALSE(PlatformServices("services: [", next("x")));
}

TEST(UpgradePlan, Cases) {
  struct Case {
    const char* name;
    std::string next;
    std::function<void(StackFacts&)> facts;
    bool unknownChanges;
    std::vector<std::string> recreated;
    std::vector<std::string> blocked;
  };
  const std::vector<Case> cases = {
      {"new tag", next("2.0"), [](StackFacts&) {}, true, {"api", "web"}, {}},
      {"same tag, same digests", next("1.0"), [](StackFacts&) {}, true, {}, {}},
      {"same tag, new digest of one image",
       next("1.0"),
       [](StackFacts& f) { f.images["reg.example/qorvane/api:1.0"] = "sha256:api2"; },
       true,
       {"api"},
       {}},
      {"same tag, unknown after a pull",
       next("1.0"),
       [](StackFacts& f) { f.images.clear(); },
       true,
       {"api", "web"},
       {}},
      {"same tag, unknown in a dry run", next("1.0"), [](StackFacts& f) { f.images.clear(); }, false, {}, {}},
      {"platform settings change with the image", next("2.0", "a", "8"), [](StackFacts&) {}, true, {"api", "web"}, {}},
      {"database settings change", next("2.0", "b"), [](StackFacts&) {}, true, {"db", "api", "web"}, {"db"}},
      {"database image drifted on the host",
       next("1.0"),
       [](StackFacts& f) { f.images["postgres:15"] = "sha256:pg-newer"; },
       true,
       {"db"},
       {"db"}},
      {"missing platform container", next("1.0"), [](StackFacts& f) { f.containers.erase("web"); }, true, {"web"}, {}},
      {"missing database container comes back as it was",
       next("1.0"),
       [](StackFacts& f) { f.containers.erase("db"); },
       true,
       {"db"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackFacts f = running();
    c.facts(f);
    auto plan = PlanStack("manager", kCurrent, c.next, kPlatform, f, c.unknownChanges);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->Recreated(), c.recreated);
    std::vector<std::string> blocked;
    for (const auto* s : plan->Blocked()) blocked.push_back(s->service);
    EXPECT_EQ(blocked, c.blocked);
    EXPECT_EQ(plan->Changes(), !c.recreated.empty());
  }
}

TEST(UpgradePlan, RemovedServiceIsBlockedAndNamed) {
  const std::string without =
      "services:\n  api:\n    image: reg.example/qorvane/api:1.0\n    environment:\n"
      "      - THREADS=4\n  web:\n    image: reg.example/qorvane/web:1.0\n  init:\n"
      "    image: minio/mc:latest\n";
  auto plan = PlanStack("manager", kCurrent, without, kPlatform, running(), true);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Blocked().size(), 1u);
  EXPECT_EQ(plan->Blocked()[0]->service, "db");
  EXPECT_EQ(BlockReason(*plan->Blocked()[0]), "seria removido");
  EXPECT_FALSE(PlanStack("manager", "services: [", without, kPlatform, running(), true));
}

// Quoting and layout are not settings: the same values written another way
// change nothing.
TEST(UpgradePlan, LayoutIsNotAChange) {
  const std::string flow = R"(services:
  db: {image: "postgres:15", environment: ["POSTGRES_PASSWORD=a"]}
  api: {image: reg.example/qorvane/api:1.0, environment: ['THREADS=4']}
  web: {image: reg.example/qorvane/web:1.0}
  init: {image: minio/mc:latest}
)";
  auto plan = PlanStack("manager", kCurrent, flow, kPlatform, running(), true);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Changes());
}

TEST(StackHealthMissing, DeclaredServicesWithoutContainers) {
  StackStatus s{base::Stacks().Find("manager"), {}, false};
  s.Declared = DeclaredServices("services:\n  db: {}\n  api: {}\n  init: {}\n");
  EXPECT_EQ(s.Declared, (std::vector<std::string>{"db", "api", "init"}));
  s.Containers = {{"db", "running", "healthy", "", "db", 0}, {"api-by-name", "running", "", "", "", 0}};
  EXPECT_EQ(MissingServices(s), (std::vector<std::string>{"api", "init"}));
  EXPECT_FALSE(StackUp(s));
  s.Containers.push_back({"api", "running", "", "", "", 0});  // an older Compose gives no service: matched by name
  s.Containers.push_back({"init", "exited", "", "", "init", 0});
  s.OneShot = {"init"};
  EXPECT_TRUE(MissingServices(s).empty());
  EXPECT_TRUE(StackUp(s));
  auto problems =
      Problems(StackStatus{s.Stack, {{"db", "running", "unhealthy", "", "db", 0}}, false, true, {}, {"db", "api"}});
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].Describe(), "db(unhealthy)");
  EXPECT_EQ(problems[1].Describe(), "api(ausente)");
  // Containers that could not be listed name nothing as missing.
  s.Containers.clear();
  s.ListError = "Cannot connect to the Docker daemon";
  EXPECT_TRUE(MissingServices(s).empty());
  EXPECT_FALSE(StackUp(s));
  EXPECT_FALSE(DeclaredServices("services: [").size());
}

}  // namespace
}  // namespace qor::service
