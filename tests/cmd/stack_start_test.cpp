// start, stop and restart on a fake clock and a temporary root: a manager
// that never becomes healthy ends the run with a summary and a failure, and
// stacks that are not installed are named as such.

#include <chrono>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"

namespace qor::cmd {
namespace {

using qor::testing::FakeContext;
using qor::testing::Ok;

std::string tick(const std::string& m) { return "\033[32m✓\033[0m " + m + "\n"; }
std::string cross(const std::string& m) { return "\033[31m✗\033[0m " + m + "\n"; }
std::string skipped(const std::string& m) { return "\033[33m-\033[0m " + m + " nao esta instalado, ignorado\n"; }

class StackStart : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::NewDefault();
    cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
    ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));
  }
  std::string composeFile(const std::string& stack) {
    return fc.ctx.paths.ConfigDir() + "/docker-compose-" + stack + ".yml";
  }
  void install(const std::string& stack) { ASSERT_TRUE(base::WriteFile(composeFile(stack), "services: {}\n", 0640)); }
  qor::testing::Argv compose(const std::string& stack, std::vector<std::string> tail) {
    qor::testing::Argv a = {"docker", "compose", "-f", composeFile(stack), "-p", "qor-" + stack};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }

  FakeContext fc;
};

TEST_F(StackStart, ManagerNeverHealthyStartsTheOthersThenFailsWithASummary) {
  install("manager");
  install("worker");
  const std::string ps = "manager-api\trunning\tunhealthy\t\nmanager-task\trunning\t\t\n";
  fc.runner.On({"docker", "compose", "-f", composeFile("manager"), "-p", "qor-manager", "ps"}, Ok(ps));
  fc.runner.On(compose("manager", {"up", "-d", "--remove-orphans"}), Ok());
  fc.runner.On(compose("worker", {"up", "-d", "--remove-orphans"}), Ok());

  const auto start = fc.clock.Now();
  auto st = runStart(fc.ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stacks nao saudaveis: manager");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fc.clock.Now() - start).count(), 300);

  // Both installed stacks were started before the wait; no tenant step ran.
  auto argvs = fc.runner.Argvs();
  ASSERT_GE(argvs.size(), 3u);
  EXPECT_EQ(argvs[0], compose("manager", {"up", "-d", "--remove-orphans"}));
  EXPECT_EQ(argvs[1], compose("worker", {"up", "-d", "--remove-orphans"}));
  for (size_t i = 2; i < argvs.size(); ++i) {
    EXPECT_EQ(argvs[i], compose("manager", {"ps", "--format", "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}"}));
  }

  EXPECT_EQ(fc.term.Out(), skipped("Database") + skipped("S3 Storage") + tick("Manager iniciado") +
                               tick("Worker Agent iniciado") + skipped("Alert Report") +
                               cross("Aguardando manager ficar healthy...") +
                               "\n\033[31m✗ Servicos iniciados, mas nem todos estao saudaveis:\033[0m\n"
                               "  - Manager: nao ficou healthy em 5m0s: timeout esperando containers ficarem healthy: "
                               "manager-api(unhealthy)\n"
                               "  Use 'qorctl status' e 'qorctl logs manager' para investigar.\n");
}

TEST_F(StackStart, ManagerNotInstalledIsNotWaitedFor) {
  install("worker");
  fc.runner.On(compose("worker", {"up", "-d", "--remove-orphans"}), Ok());
  auto st = runStart(fc.ctx, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fc.clock.sleeps.empty());
  EXPECT_EQ(fc.runner.Argvs(), (std::vector<qor::testing::Argv>{compose("worker", {"up", "-d", "--remove-orphans"})}));
  EXPECT_EQ(fc.term.Out(), skipped("Database") + skipped("S3 Storage") + skipped("Manager") +
                               tick("Worker Agent iniciado") + skipped("Alert Report") +
                               "\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n"
                               "  Use 'qorctl status' para verificar o estado.\n");
}

// Nothing installed: no tick, no success line, no Docker call; a named
// stack that is not installed is an error.
TEST_F(StackStart, NothingInstalledSaysSo) {
  struct Case {
    const char* name;
    Status (*run)(Context&, const Args&);
    Args args;
    std::string out;
    std::string err;
  };
  const std::string none = "\nNenhuma stack instalada para esta operacao (use 'qorctl install').\n";
  const std::string all = skipped("Database") + skipped("S3 Storage") + skipped("Manager") + skipped("Worker Agent") +
                          skipped("Alert Report") + none;
  for (const auto& c : std::vector<Case>{
           {"start", runStart, {"manager"}, "", "stack manager nao esta instalada (use 'qorctl install')"},
           {"stop", runStop, {"worker-agent"}, "", "stack worker nao esta instalada (use 'qorctl install')"},
           {"restart", runRestart, {"db"}, "", "stack database nao esta instalada (use 'qorctl install')"},
           {"stop all", runStop, {}, all, ""},
           {"restart all", runRestart, {"all"}, all, ""},
       }) {
    SCOPED_TRACE(c.name);
    FakeContext f;
    config::Config cfg = config::NewDefault();
    cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
    ASSERT_TRUE(config::Save(cfg, f.ctx.config_path));
    auto st = c.run(f.ctx, c.args);
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
    EXPECT_EQ(f.term.Out(), c.out);
    EXPECT_TRUE(f.runner.calls.empty());
  }
}

TEST_F(StackStart, UnknownServiceStopsBeforeAnyCommand) {
  auto st = runStart(fc.ctx, {"console"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("servico desconhecido: console\n")) << st.error().message();
  EXPECT_TRUE(fc.runner.calls.empty());
  EXPECT_EQ(fc.term.Out(), "");
}

}  // namespace
}  // namespace qor::cmd
