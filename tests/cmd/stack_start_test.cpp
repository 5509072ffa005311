// start, stop and restart on a fake clock and a temporary root: every stack
// started or restarted is waited for, one that never comes up ends the run
// with a summary and a failure, and stacks that are not installed are named
// as such.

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
  // The listing every wait for health asks for.
  qor::testing::Argv ps(const std::string& stack) {
    return compose(stack, {"ps", "--all", "--format",
                           "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}\t{{.Service}}\t{{.ExitCode}}"});
  }
  // One of its rows.
  static std::string row(const std::string& name, const std::string& state, const std::string& health = "",
                         int code = 0) {
    return name + "\t" + state + "\t" + health + "\t\t" + name + "\t" + std::to_string(code) + "\n";
  }

  FakeContext fc;
};

// Every stack is started, then each is waited for against one deadline:
// two stacks that never come up end the run after one limit, not two, and
// the summary names every container that is not up with its state.
TEST_F(StackStart, StacksNeverUpStartTheOthersThenFailWithASummary) {
  install("manager");
  install("worker");
  ASSERT_TRUE(base::WriteFile(composeFile("worker"), "services:\n  worker-agent-db: {}\n  worker-agent: {}\n", 0640));
  fc.runner.On(ps("manager"), Ok(row("manager-api", "running", "unhealthy") + row("manager-task", "running")));
  fc.runner.On(ps("worker"), Ok(row("worker-agent-db", "running", "healthy")));
  fc.runner.On(compose("manager", {"up", "-d", "--remove-orphans"}), Ok());
  fc.runner.On(compose("worker", {"up", "-d", "--remove-orphans"}), Ok());

  const auto start = fc.clock.Now();
  auto st = runStart(fc.ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stacks nao saudaveis: manager, worker");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fc.clock.Now() - start).count(), 300);

  // Both installed stacks were started before the waits; no tenant step ran.
  auto argvs = fc.runner.Argvs();
  ASSERT_GE(argvs.size(), 4u);
  EXPECT_EQ(argvs[0], compose("manager", {"up", "-d", "--remove-orphans"}));
  EXPECT_EQ(argvs[1], compose("worker", {"up", "-d", "--remove-orphans"}));
  for (size_t i = 2; i + 1 < argvs.size(); ++i) EXPECT_EQ(argvs[i], ps("manager"));
  EXPECT_EQ(argvs.back(), ps("worker"));  // the limit was spent: one look

  EXPECT_EQ(fc.term.Out(), skipped("Database") + skipped("S3 Storage") + tick("Manager iniciado") +
                               tick("Worker Agent iniciado") + skipped("Alert Report") +
                               cross("Aguardando manager ficar healthy...") +
                               cross("Aguardando worker ficar healthy...") +
                               "\n\033[31m✗ Servicos iniciados, mas nem todos estao saudaveis:\033[0m\n"
                               "  - Manager: nao ficou healthy em 5m0s: timeout esperando containers ficarem healthy: "
                               "manager-api(unhealthy)\n"
                               "  - Worker Agent: nao ficou healthy em 5m0s: timeout esperando containers ficarem "
                               "healthy: worker-agent(ausente)\n"
                               "  Use 'qorctl status' e 'qorctl logs manager' para investigar.\n");
}

// A stack that is up at the first look costs no wait; the tenants'
// default data follows the manager's wait on start only.
TEST_F(StackStart, StartedAndRestartedStacksAreWaitedFor) {
  install("manager");
  install("worker");
  fc.runner.On(ps("manager"), Ok(row("manager-api", "running", "healthy")));
  fc.runner.On(ps("worker"), Ok(row("worker-agent", "running")));
  fc.runner.On(compose("worker", {"up", "-d", "--remove-orphans"}), Ok());
  fc.runner.On(compose("manager", {"restart"}), Ok());
  fc.runner.On({"docker", "exec", "manager-api"}, Ok());
  ASSERT_TRUE(runStart(fc.ctx, {"worker-agent"}));
  EXPECT_EQ(fc.runner.Argvs(),
            (std::vector<qor::testing::Argv>{compose("worker", {"up", "-d", "--remove-orphans"}), ps("worker")}));
  EXPECT_EQ(fc.term.Out(), tick("Worker Agent iniciado") + tick("Aguardando worker ficar healthy...") +
                               "\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n"
                               "  Use 'qorctl status' para verificar o estado.\n");

  fc.runner.calls.clear();
  ASSERT_TRUE(runRestart(fc.ctx, {"manager"}));
  EXPECT_EQ(fc.runner.Argvs(), (std::vector<qor::testing::Argv>{compose("manager", {"restart"}), ps("manager")}));

  fc.runner.calls.clear();
  fc.runner.On(compose("manager", {"up", "-d", "--remove-orphans"}), Ok());
  ASSERT_TRUE(runStart(fc.ctx, {"manager"}));
  auto argvs = fc.runner.Argvs();
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[1], ps("manager"));
  EXPECT_EQ(qor::testing::Argv(argvs[2].begin(), argvs[2].begin() + 3),
            (qor::testing::Argv{"docker", "exec", "manager-api"}));
  EXPECT_TRUE(fc.clock.sleeps.empty());
}

// restart waits as start does, and names what did not come back.
TEST_F(StackStart, RestartThatDoesNotComeBackFails) {
  ASSERT_TRUE(
      base::WriteFile(composeFile("s3"), "services:\n  qor-s3: {}\n  qor-s3-init:\n    restart: \"no\"\n", 0640));
  fc.runner.On(compose("s3", {"restart"}), Ok());
  fc.runner.On(ps("s3"), Ok(row("qor-s3", "exited", "", 137) + row("qor-s3-init", "exited")));
  auto st = runRestart(fc.ctx, {"s3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stacks nao saudaveis: s3");
  EXPECT_EQ(fc.term.Out(), tick("S3 Storage reiniciado") + cross("Aguardando s3 ficar healthy...") +
                               "\n\033[31m✗ Servicos reiniciados, mas nem todos estao saudaveis:\033[0m\n"
                               "  - S3 Storage: nao ficou healthy em 5m0s: timeout esperando containers ficarem "
                               "healthy: qor-s3(exited 137)\n"
                               "  Use 'qorctl status' e 'qorctl logs s3' para investigar.\n");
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
