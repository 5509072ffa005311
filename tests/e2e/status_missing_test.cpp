// status when a service the Compose file declares has no container at all.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

// This is a macro because GTEST_SKIP returns from the function it sits in: inside a helper it
// would leave only the helper, and the test would go on without a sandbox.
#define NEED_SANDBOX() \
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable()

// Builds one line of the fake `ps` answer: six tab-separated fields, the name given twice. An
// omitted health still leaves its empty field, so later columns do not shift. Row("manager-db",
// "running", "healthy") gives manager-db, running, healthy, an empty field, manager-db and 0.
std::string Row(const std::string& name, const std::string& state, const std::string& health = "") {
  return name + "\t" + state + "\t" + health + "\t\t" + name + "\t0\n";
}

// The manager stack installed with the Compose file the configuration gives
// (eight services with the default local database, cache and object store).
void InstallGeneratedManager(StackSandbox& sb) {
  auto gen = sb.Qor({"generate", "--stack", "manager"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // Drops the first line of the output and keeps the rest. If there is no newline, npos + 1 wraps
  // to 0 and the whole text is kept.
  const std::string text = gen.out.substr(gen.out.find('\n') + 1);
  sb.WriteHostFile(ComposeFile("manager"), text, 0640);
}

// Order matters: manager-db must stay first, because the first test gives a container to that
// service alone and takes the rest, in this order, as the missing list.
const std::vector<std::string> kManagerServices = {"manager-db",         "manager-redis",    "manager-minio",
                                                   "manager-minio-init", "manager-balancer", "manager-frontend",
                                                   "manager-task",       "manager-api"};

TEST(E2EStatusMissing, DeclaredServicesWithoutContainersAreDownAndNamed) {
  NEED_SANDBOX();
  StackSandbox sb;
  InstallGeneratedManager(sb);
  sb.Answer("manager", "ps", Row("manager-db", "running", "healthy"));

  auto js = sb.Qor({"status", "manager", "--json"});
  EXPECT_EQ(js.exit_code, 3) << js.err;
  EXPECT_EQ(js.err, "");
  // With exceptions turned off, bad JSON yields a discarded value, so the next assertion can print
  // the raw output.
  auto doc = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << js.out;
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["stacks"].size(), 1u);
  EXPECT_EQ(doc["stacks"][0]["ok"], false);
  std::vector<std::string> missing(kManagerServices.begin() + 1, kManagerServices.end());
  // JSON arrays compare element by element, so this checks the order of the seven names too.
  EXPECT_EQ(doc["stacks"][0]["missing"], nlohmann::json(missing));
  EXPECT_EQ(doc["stacks"][0]["containers"].size(), 1u);

  auto table = sb.Qor({"status", "manager"});
  EXPECT_EQ(table.exit_code, 3);
  const std::string plain = base::StripTerminalCodes(table.out);
  EXPECT_NE(plain.find("  manager-db          running  healthy  -\n"), std::string::npos) << plain;
  for (const auto& svc : missing) {
    // Names are padded to 20 columns: manager-minio-init has 18 letters and gets two spaces. The
    // subtraction is unsigned, so a name longer than 20 would wrap around.
    EXPECT_NE(plain.find("  " + svc + std::string(20 - svc.size(), ' ') + "ausente  -        -\n"), std::string::npos)
        << svc << "\n"
        << plain;
  }
  EXPECT_NE(table.out.find("\033[31mausente\033[0m"), std::string::npos);
}

TEST(E2EStatusMissing, EveryDeclaredServiceWithAContainerUpIsFine) {
  NEED_SANDBOX();
  StackSandbox sb;
  InstallGeneratedManager(sb);
  std::string rows;
  for (const auto& svc : kManagerServices) {
    rows += svc == "manager-minio-init" ? Row(svc, "exited") : Row(svc, "running");
  }
  sb.Answer("manager", "ps", rows);
  auto r = sb.Qor({"status", "manager", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(doc["ok"], true);
  // An absent key would read as null, which differs from an empty array, so the key itself must be
  // there.
  EXPECT_EQ(doc["stacks"][0]["missing"], nlohmann::json::array());
  EXPECT_EQ(base::StripTerminalCodes(sb.Qor({"status", "manager"}).out).find("ausente"), std::string::npos);
}

// When the containers cannot be listed nothing is named as missing: the
// listing's error is what the operator needs.
TEST(E2EStatusMissing, UnlistableContainersNameNoService) {
  NEED_SANDBOX();
  StackSandbox sb;
  InstallGeneratedManager(sb);
  sb.Answer("manager", "ps", "", 1, "Cannot connect to the Docker daemon\n");
  auto r = sb.Qor({"status", "manager", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  // Reading the failed listing as "no containers" would put all eight services here.
  EXPECT_EQ(doc["stacks"][0]["missing"], nlohmann::json::array());
  EXPECT_NE(doc["stacks"][0]["error"].get<std::string>().find("Cannot connect"), std::string::npos);
}

}  // namespace
}  // namespace qor::testing
