// status and apply as actions on a temporary root with a strict runner: the
// argument vectors show what reached Compose and systemd.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "service/stack_health.hpp"

namespace qor::cmd {
namespace {

using qor::testing::Argv;
using qor::testing::Failed;
using qor::testing::FakeContext;
using qor::testing::FakeRunner;
using qor::testing::Ok;

// Runs status and apply against a configuration and Compose files below a temporary root. SetUp
// saves cfg once; a test that edits cfg afterwards must call save() again, because the actions
// load the file on disk and do not see this object.
class StatusApply : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Crypt.Key = "k3yForTheTestOnly0123456789abcdef";
    // A text of its own, so that a test can change the password and then search the output for the
    // old one.
    cfg.Services.ManagerDB.Password = "FirstDbPassword-1";
    save();
    ASSERT_TRUE(base::MkdirAll(fc.ctx.paths.SystemdUnits, 0755));
  }
  void save() { ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path)); }
  std::string composeFile(const std::string& stack) {
    // install() writes just this file, and that is enough for the actions to count the stack as
    // installed.
    return fc.ctx.paths.ConfigDir() + "/docker-compose-" + stack + ".yml";
  }
  void install(const std::string& stack) { ASSERT_TRUE(base::WriteFile(composeFile(stack), "services: {}\n", 0640)); }
  // Six fixed words, then the subcommand. applied() depends on this order when it reads the file
  // name at index 3 and the subcommand at index 6.
  Argv compose(const std::string& stack, std::vector<std::string> tail) {
    Argv a = {"docker", "compose", "-f", composeFile(stack), "-p", "qor-" + stack};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  Argv ps(const std::string& stack) {
    return compose(stack, {"ps", "--all", "--format",
                           "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}\t{{.Service}}\t{{.ExitCode}}"});
  }
  // status asks the engine once for every project's containers.
  Argv enginePs() {
    return {"docker",
            "ps",
            "--all",
            "--filter",
            "label=com.docker.compose.project",
            "--format",
            "{{.Names}}\t{{.State}}\t{{.Status}}\t{{.Ports}}\t{{.Label \"com.docker.compose.project\"}}\t"
            "{{.Label \"com.docker.compose.service\"}}\t{{.Label \"com.docker.compose.oneoff\"}}"};
  }
  // Every installed stack's files as the configuration gives them; from
  // here on, every service a Compose file declares has a running container.
  void applied() {
    fc.runner.Allow({"docker", "compose"}, [](const base::Command& c) {
      // The size check keeps the read of index 6 in range. Compose calls other than ps, such as
      // up, simply succeed.
      if (c.argv.size() < 7 || c.argv[6] != "ps") return Ok();
      std::string rows;
      // The Compose file is read when the call comes, so the rows follow what apply has just
      // written. Health and ports stay empty, and a file that cannot be read gives no rows.
      for (const auto& svc : service::DeclaredServices(base::ReadFile(c.argv[3]).value_or(""))) {
        rows += svc + "\trunning\t\t\t" + svc + "\t0\n";
      }
      return Ok(rows);
    });
    fc.runner.Allow({"systemctl"}, Ok());
    // Applying once brings the files in line with the configuration, so a later change to cfg is
    // the one difference the next apply finds.
    auto st = runApply(fc.ctx, {}, ApplyFlags{});
    ASSERT_TRUE(st) << st.error().message();
    // Drops the calls of this first apply, so that a test sees its own run alone. The Allow rules
    // above go on answering.
    fc.runner.calls.clear();
  }

  FakeContext fc{FakeRunner::Mode::Strict};
  config::Config cfg = config::NewDefault();
};

TEST_F(StatusApply, StatusExitsThreeQuietlyWhenAContainerIsDown) {
  install("manager");
  // Exit status 3 is how systemctl is-active reports a unit that is not active.
  for (const auto& s : {"database", "s3", "manager", "worker", "alert-report"}) {
    fc.runner.On({"systemctl", "is-active", "--quiet", std::string("qor-") + s + ".service"}, Failed(3));
  }
  // A container of another Compose project on the host is not the platform's.
  fc.runner.On(enginePs(), Ok("manager-api\trunning\tUp 2 minutes (healthy)\t\tqor-manager\tmanager-api\tFalse\n"
                              "manager-task\texited\tExited (137) 1 minute ago\t\tqor-manager\tmanager-task\tFalse\n"
                              "other-web\texited\tExited (1) 1 hour ago\t\tother\tweb\tFalse\n"));
  auto st = runStatus(fc.ctx, {}, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsQuiet());
  EXPECT_EQ(st.error().ExitCode(), 3);
  auto doc = nlohmann::json::parse(fc.term.Out());
  // Four of the five stacks are not installed and other-web belongs to another project, which
  // leaves manager alone in the list.
  ASSERT_EQ(doc["stacks"].size(), 1u);
  // Index 1 is the second row, manager-task, which exited with 137; manager-api at index 0 is
  // healthy.
  EXPECT_EQ(doc["stacks"][0]["containers"][1]["ok"], false);
}

TEST_F(StatusApply, StatusExitsZeroWhenEverythingRuns) {
  install("worker");
  fc.runner.On(enginePs(), Ok("worker-agent\trunning\tUp 5 seconds (healthy)\t\tqor-worker\tworker-agent\tFalse\n"));
  fc.runner.On({"systemctl", "is-active", "--quiet", "qor-worker.service"}, Ok());
  ASSERT_TRUE(runStatus(fc.ctx, {"worker-agent"}, false));
  EXPECT_NE(fc.term.Out().find("=== QOR Worker Stack (Agent + DB + Redis) (systemd: ativo) ===\n"), std::string::npos);
  // Naming one stack narrows the systemd question to its unit; the engine is still asked for the
  // whole listing, once.
  EXPECT_EQ(fc.runner.Argvs(),
            (std::vector<Argv>{enginePs(), {"systemctl", "is-active", "--quiet", "qor-worker.service"}}));
}

TEST_F(StatusApply, ApplyRecreatesOnlyTheStackWhoseFilesChanged) {
  install("manager");
  install("worker");
  install("alert-report");
  applied();
  // Changed after applied(), so the files on disk still hold the old value.
  cfg.Worker.WorkThreads = 12;
  save();

  // --dry-run: the strict runner has no rule, so any command fails the test.
  // Something would change: exit status 2, as diff gives it.
  auto dryRun = runApply(fc.ctx, {}, ApplyFlags{.dry_run = true});
  ASSERT_FALSE(dryRun);
  EXPECT_EQ(dryRun.error().ExitCode(), 2);
  EXPECT_TRUE(dryRun.error().IsQuiet());
  // A preview must leave Docker and systemd alone, and the empty record is the proof.
  EXPECT_TRUE(fc.runner.calls.empty());
  const std::string dry = fc.term.Out();
  EXPECT_NE(dry.find("  ~ WORK_THREADS: "), std::string::npos) << dry;
  EXPECT_NE(dry.find("Stacks que seriam recriadas: Worker Agent\n"), std::string::npos) << dry;

  fc.runner.On(compose("worker", {"up", "-d", "--remove-orphans"}), Ok());
  // The dry run left the files as they were, so the same change is still pending here.
  ASSERT_TRUE(runApply(fc.ctx, {}, ApplyFlags{}));
  // The recreated stack is waited for.
  EXPECT_EQ(fc.runner.Argvs(), (std::vector<Argv>{compose("worker", {"up", "-d", "--remove-orphans"}), ps("worker")}));
  auto env = base::ReadFile(fc.ctx.paths.Zolt + "/worker-agent/config/.env");
  ASSERT_TRUE(env);
  // The newlines on both sides pin the whole line: a longer name ending in WORK_THREADS or a value
  // such as 120 would not match.
  EXPECT_NE(env->find("\nWORK_THREADS=12\n"), std::string::npos);
}

// apply counts a recreated stack as applied only once it is back up; one
// that does not come back within the limit fails the run, named with the
// container that is not up.
TEST_F(StatusApply, ApplyWaitsForTheRecreatedStackAndFailsWhenItDoesNotComeBack) {
  install("worker");
  applied();
  cfg.Worker.WorkThreads = 9;
  save();
  fc.runner.On(compose("worker", {"up", "-d", "--remove-orphans"}), Ok());
  // Takes the place of the running rows from applied(). The database is healthy and stays out of
  // the message, worker-agent is unhealthy, and worker-agent-redis has no row at all, so it is
  // reported as "ausente".
  fc.runner.On(ps("worker"), Ok("worker-agent-db\trunning\thealthy\t\tworker-agent-db\t0\n"
                                "worker-agent\trunning\tunhealthy\t\tworker-agent\t0\n"));
  const auto start = fc.clock.Now();
  // applied() has already written to this terminal. Without the cut, text from that first,
  // successful apply could be found below.
  const size_t before = fc.term.Out().size();
  auto st = runApply(fc.ctx, {}, ApplyFlags{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stacks nao saudaveis apos o apply: worker");
  EXPECT_EQ(st.error().ExitCode(), 1);
  // 300 seconds on the fake clock are the 5m0s of the message.
  EXPECT_EQ(fc.clock.Now() - start, std::chrono::seconds(300));
  const std::string out = fc.term.Out().substr(before);
  EXPECT_NE(out.find("\033[32m✓\033[0m Worker Agent recriado\n"
                     "\033[31m✗\033[0m Aguardando worker ficar healthy...\n"
                     "\n\033[31m✗ Configuracao gravada, mas nem todas as stacks recriadas voltaram saudaveis:\033[0m\n"
                     "  - Worker Agent: nao ficou healthy em 5m0s: timeout esperando containers ficarem healthy: "
                     "worker-agent(unhealthy), worker-agent-redis(ausente)\n"
                     "  Use 'qorctl status' e 'qorctl logs worker' para investigar.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Configuracao aplicada!"), std::string::npos) << out;
}

TEST_F(StatusApply, NamedStackOnlyAndSecretsNeverShown) {
  install("database");
  install("manager");
  applied();
  cfg.Services.ManagerDB.Password = "SecondDbPassword-2";  // used by the database and manager stacks
  save();
  fc.runner.On(compose("database", {"up", "-d", "--remove-orphans"}), Ok());
  // The running database takes the new password first.
  const Argv alter = {"docker",   "exec", "-e",           "QOR_NEW_PASSWORD", "-e",
                      "QOR_ROLE", "-e",   "QOR_DATABASE", "qor-database"};
  fc.runner.On(alter, Ok());
  const size_t before = fc.term.Out().size();
  // The new password concerns the manager stack too, but naming db keeps this run to the database:
  // the three calls below hold nothing for manager.
  ASSERT_TRUE(runApply(fc.ctx, {"db"}, ApplyFlags{}));
  const auto argvs = fc.runner.Argvs();
  ASSERT_EQ(argvs.size(), 3u);
  // Compares the first nine words and leaves the rest of the command open. With a bare name after
  // -e Docker takes the value from the environment, so these words carry no password.
  EXPECT_EQ(Argv(argvs[0].begin(), argvs[0].begin() + static_cast<std::ptrdiff_t>(alter.size())), alter);
  EXPECT_EQ(argvs[1], compose("database", {"up", "-d", "--remove-orphans"}));
  EXPECT_EQ(argvs[2], ps("database"));
  const std::string out = fc.term.Out().substr(before);
  const std::string err = fc.term.Err();
  EXPECT_EQ(err.find("FirstDbPassword-1"), std::string::npos) << err;
  EXPECT_EQ(err.find("SecondDbPassword-2"), std::string::npos) << err;
  EXPECT_EQ(out.find("FirstDbPassword-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("SecondDbPassword-2"), std::string::npos) << out;
  // Old and new value are masked alike, so the note in brackets is what tells that the secret
  // changed.
  EXPECT_NE(out.find("  ~ DB_PASSWORD: ******** -> ******** (valor secreto alterado)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("docker-compose-manager.yml"), std::string::npos) << out;
}

TEST_F(StatusApply, RefusalsAndFailures) {
  auto none = runApply(fc.ctx, {}, ApplyFlags{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nenhuma stack instalada para aplicar (use 'qorctl install')");
  // With one stack present, the next refusal is about the stack that was named and not about an
  // empty host.
  install("s3");
  auto named = runApply(fc.ctx, {"manager"}, ApplyFlags{.dry_run = true});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "stack manager nao esta instalada (use 'qorctl install')");
  auto unknown = runApply(fc.ctx, {"console"}, ApplyFlags{.dry_run = true});
  ASSERT_FALSE(unknown);
  // rfind from position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(unknown.error().message().rfind("stack desconhecida: console", 0), 0u);
  EXPECT_TRUE(fc.runner.calls.empty());

  ::unlink(fc.ctx.config_path.c_str());
  // s3 is still installed, so what fails here is loading the removed configuration file.
  auto noConfig = runApply(fc.ctx, {}, ApplyFlags{.dry_run = true});
  ASSERT_FALSE(noConfig);
  EXPECT_EQ(noConfig.error().message().rfind("carregando config: ", 0), 0u);
}

}  // namespace
}  // namespace qor::cmd
