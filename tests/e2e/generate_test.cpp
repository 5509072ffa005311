// `qorctl generate` end to end: the real binary reads the configuration file
// and prints the Compose files; nothing else is run or written.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "compose/fixtures.hpp"
#include "config/config.hpp"
#include "fakes/compose_v2.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

// Seeds a sandbox with a fixture configuration, runs `generate` in it and checks what it prints.
// Two tests compare the output whole with golden files, using block() to add the header that
// precedes each stack. Others cover the accepted stack names, an unknown stack and an absent
// configuration. The last hands the printed file to the real Compose and compares the resolved
// environment with the secrets that went in.
const std::string kConfigPath = "/opt/qor/etc/qor.yml";

// golden("ports-81-444", "manager") reads tests/compose/data/golden/ports-81-444/manager.yml from
// the source tree, so a new variant needs a directory of that name.
std::string golden(const std::string& variant, const std::string& stack) {
  return base::ReadFile(std::string(QOR_SOURCE_DIR) + "/tests/compose/data/golden/" + variant + "/" + stack + ".yml")
      .value();
}

std::string block(const std::string& stack, const std::string& text) {
  return "# === Stack: " + stack + " ===\n" + text + "\n";
}

void seedConfig(Sandbox& sb, const config::Config& cfg, const std::string& path = kConfigPath) {
  auto yaml = config::Marshal(cfg);
  // A failed ASSERT returns from this helper only; the calling test goes on, without a
  // configuration file.
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
  sb.WriteHostFile(path, *yaml, 0600);
}

TEST(E2EGenerate, PrintsTheFiveStacksInOrder) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker");
  sb.AddFake("systemctl");
  seedConfig(sb, compose::testing::DefaultFixture());
  auto r = sb.Run({"generate"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  // The blocks are joined into one string and compared whole, so the order of this list is part of
  // what is checked.
  for (const std::string stack : {"manager", "worker", "alert-report", "database", "s3"}) {
    want += block(stack, golden("default", stack));
  }
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(sb.Calls().empty());
  EXPECT_FALSE(sb.HostExists("/opt/qor/etc/docker-compose-manager.yml"));
}

TEST(E2EGenerate, OneStackFromAnotherConfigFile) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  auto cfg = compose::testing::DefaultFixture();
  // Both ports must agree with the golden variant compared below, "ports-81-444".
  cfg.Manager.HTTPPort = 81;
  cfg.Manager.HTTPSPort = 444;
  // Nothing is written at the default path, so the command can succeed only by reading the file
  // named with `--config`.
  seedConfig(sb, cfg, "/opt/qor/etc/other.yml");
  auto r = sb.Run({"--config", "/opt/qor/etc/other.yml", "generate", "--stack", "manager"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, block("manager", golden("ports-81-444", "manager")));
}

TEST(E2EGenerate, StackWordsAsEverywhereAndUnknownListsTheValidOnes) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  seedConfig(sb, compose::testing::DefaultFixture());
  for (const std::string name : {"qor-manager", "Manager", "manager"}) {
    auto r = sb.Run({"generate", "--stack", name});
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_TRUE(r.out.starts_with("# === Stack: manager ===\n")) << name;
  }
  // Both words select the stack whose header reads `worker`, although the error below lists it as
  // `worker-agent`.
  for (const std::string name : {"worker-agent", "worker"}) {
    auto r = sb.Run({"generate", "--stack", name});
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_TRUE(r.out.starts_with("# === Stack: worker ===\n")) << name;
  }
  auto r = sb.Run({"generate", "--stack", "console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Standard error is compared whole, so adding or renaming a stack means changing this text too.
  EXPECT_EQ(r.err,
            "Erro: stack desconhecida: console\nStacks disponiveis: manager, worker-agent, alert-report, "
            "database, s3\n");
}

TEST(E2EGenerate, MissingConfigurationFailsBeforePrinting) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  auto r = sb.Run({"generate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Erro: "), std::string::npos) << r.err;
}

// Awkward secrets go from the configuration file through the generator to what
// Compose would give the containers, unchanged.
TEST(E2EGenerate, AwkwardSecretsSurviveTheWholeRoad) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  // A missing Compose v2 fails the test, whereas a missing sandbox only skips it.
  ASSERT_TRUE(HaveComposeV2()) << kNoComposeV2;
  Sandbox sb;
  auto cfg = compose::testing::DefaultFixture();
  // The file takes no control characters; everything else a value may hold.
  auto printable = [](std::string s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced as well: 0xC3 would compare as -61. Each control character becomes one space, so
    // the length stays the same.
    for (char& c : s)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return s;
  };
  cfg.Crypt.Key = printable(compose::testing::Hostile("crypt"));
  cfg.Services.ManagerDB.Password = printable(compose::testing::Hostile("db"));
  // Holds a command substitution, a semicolon and both kinds of quote. "pwned" is also the marker
  // searched for at the end of the test.
  cfg.Services.ManagerRedis.Password = "$(touch /tmp/pwned) ; 'x' \"y\"";
  seedConfig(sb, cfg);
  auto r = sb.Run({"generate", "--stack", "manager"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string header = "# === Stack: manager ===\n";
  // Must hold before the header's length is cut off below, or the cut would remove part of the
  // YAML.
  ASSERT_TRUE(r.out.starts_with(header));
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir / "m.yml", r.out.substr(header.size()), 0644).has_value());
  auto out = base::RealProcessRunner().Run(base::Command::Collect(ComposeConfigArgv("qor-manager", dir / "m.yml")));
  ASSERT_TRUE(out.ok()) << out.err;
  auto undollar = [](std::string s) {
    // Compose doubles each dollar sign in what it prints, and this halves them again. Searching on
    // from i + 1 steps past the dollar just kept: "$$$$" becomes "$$", where searching from i
    // would shrink it to "$".
    for (std::size_t i = s.find("$$"); i != std::string::npos; i = s.find("$$", i + 1)) s.erase(i, 1);
    return s;
  };
  const auto env = YAML::Load(out.out)["services"]["manager-api"]["environment"];
  EXPECT_EQ(undollar(env["CRYPT_KEY"].as<std::string>()), cfg.Crypt.Key);
  EXPECT_EQ(undollar(env["DB_PASS"].as<std::string>()), cfg.Services.ManagerDB.Password);
  EXPECT_EQ(undollar(env["REDIS_PASS"].as<std::string>()), cfg.Services.ManagerRedis.Password);
  // The Redis server and its health check get the password from the
  // environment; it is in none of their arguments.
  const auto redis = YAML::Load(out.out)["services"]["manager-redis"];
  EXPECT_EQ(undollar(redis["environment"]["REDISCLI_AUTH"].as<std::string>()), cfg.Services.ManagerRedis.Password);
  // Emitting the whole node as text finds the marker wherever it sits in the arguments, at any
  // depth.
  for (const auto* key : {"command", "healthcheck"}) {
    YAML::Emitter e;
    e << redis[key];
    EXPECT_EQ(undollar(e.c_str()).find("pwned"), std::string::npos) << e.c_str();
  }
}

}  // namespace
}  // namespace qor::testing
