/*
 * Runs Manager's stack operations against the fixture's scripted process runner and clock, and
 * compares the command lines issued, in order, with the expected ones. A test installs stacks and
 * registers answers with On, calls Make, runs the operation and then reads the recorded calls.
 * Rules match on leading arguments, so a rule for a Compose prefix answers whatever subcommand
 * follows unless a longer rule covers it. The runner is strict: a command without a rule is itself
 * an error, so leaving out a rule states that the command must not run. The clock is simulated,
 * which lets the wait tests check exact times.
 */
#include "service/manager.hpp"

#include "manager_fixture.hpp"

namespace qor::service {
namespace {

using namespace qor::service::testing;

TEST(StackManager, StartSkipsStacksNotInstalledAndHonoursTheBuiltSet) {
  Fixture f;
  f.Install("manager");
  f.Install("worker");
  f.Install("alert-report");
  // Rules exist only for the three installed stacks, so an attempt to start database or s3 would
  // hit the strict runner.
  for (const char* s : {"manager", "worker", "alert-report"}) f.runner.On(f.ComposePrefix(s), Ok());
  auto m = f.Make();
  // Only an entry set to true changes the command. worker was built locally and gets "--pull
  // never", so Compose uses the local image. alert-report is present but false and is started
  // exactly like manager, which is not in the set at all.
  BuiltSet built{{"worker", true}, {"alert-report", false}};
  ASSERT_TRUE(m.Start(&built, {}));
  EXPECT_EQ(f.runner.Argvs(), (Argvs{
                                  f.Compose("manager", "up -d --remove-orphans"),
                                  f.Compose("worker", "up -d --remove-orphans --pull never"),
                                  f.Compose("alert-report", "up -d --remove-orphans"),
                              }));
  for (const auto& c : f.runner.calls) EXPECT_EQ(c.out, base::Sink::Discard);

  // Calls accumulate in the runner, so they are cleared to let the next comparison see the second
  // Start alone.
  f.runner.calls.clear();
  // A null set means nothing was built: the same worker now starts without "--pull never". The
  // name list limits the start to worker although three stacks are installed.
  ASSERT_TRUE(m.Start(nullptr, {"worker"}));
  EXPECT_EQ(f.runner.Argvs(), (Argvs{f.Compose("worker", "up -d --remove-orphans")}));
}

TEST(StackManager, StopAndRestartRunTheirOperationOnInstalledStacks) {
  Fixture f;
  f.Install("database");
  f.Install("manager");
  f.runner.On(f.ComposePrefix("database"), Ok());
  f.runner.On(f.ComposePrefix("manager"), Ok());
  auto m = f.Make();
  ASSERT_TRUE(m.Stop({}));
  ASSERT_TRUE(m.Restart({"qor-manager", "console", "manager"}));  // unit names resolve; unknown names drop
  ASSERT_TRUE(m.Stop({"s3"}));                                    // not installed: nothing runs, no failure
  // An empty list covers the installed stacks in catalogue order, so Stop gives two commands.
  // Restart gives two more for one stack, because "qor-manager" and "manager" resolve to the same
  // row and duplicates are not merged.
  EXPECT_EQ(f.runner.Argvs(), (Argvs{
                                  f.Compose("database", "down"),
                                  f.Compose("manager", "down"),
                                  f.Compose("manager", "restart"),
                                  f.Compose("manager", "restart"),
                              }));
}

TEST(StackManager, FirstFailingStackEndsTheOperation) {
  struct Case {
    const char* name;
    std::function<Status(Manager&)> op;
    // The Compose subcommand expected right after the stack's prefix, without its flags.
    const char* sub;
    const char* want;
  };
  std::vector<Case> cases = {
      {"start", [](Manager& m) { return m.Start(nullptr, {}); }, "up",
       "iniciando manager: docker compose up: port is already allocated: exit status 1"},
      {"stop", [](Manager& m) { return m.Stop({}); }, "down",
       "parando manager: docker compose down: port is already allocated: exit status 1"},
      {"restart", [](Manager& m) { return m.Restart({}); }, "restart",
       "reiniciando manager: docker compose restart: port is already allocated: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const char* s : {"database", "manager", "worker"}) f.Install(s);
    f.runner.On(f.ComposePrefix("database"), Ok());
    // The trailing newline of the error output must not reach the message. The text is built from
    // the outside in: operation and stack, the docker command, the trimmed output, then the exit
    // status.
    f.runner.On(f.ComposePrefix("manager"), Failed(1, "port is already allocated\n"));
    auto m = f.Make();
    auto st = c.op(m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // database, then the failing manager; worker untouched (strict: it has no rule)
    const auto calls = f.runner.Argvs();
    // An assertion and not an expectation, because the next lines index both calls.
    ASSERT_EQ(calls.size(), 2u);
    // Seven arguments are the six of the Compose prefix plus the subcommand. Cutting there lets
    // one comparison serve all three operations, since up carries further flags while down and
    // restart do not.
    EXPECT_EQ(Argv(calls[0].begin(), calls[0].begin() + 7), f.Compose("database", c.sub));
    EXPECT_EQ(Argv(calls[1].begin(), calls[1].begin() + 7), f.Compose("manager", c.sub));
  }
}

TEST(StackManager, StatusListsContainersAndUnitStateEvenWhenNotInstalled) {
  Fixture f;
  f.Install("manager");
  // Every stack is asked, installed or not.
  f.runner.On({"docker", "compose"}, Ok());
  // The broad answers make any unit active and any Compose call succeed with no output. The
  // narrower rules that follow take over for manager and s3.
  f.runner.On({"systemctl", "is-active", "--quiet"}, Ok());
  // These rows stop after the ports field, with no service or exit code, and still have to yield
  // two containers.
  f.runner.On(f.ComposePrefix("manager"), Ok("manager-api\trunning\thealthy\t\nmanager-db\texited\t\t\n"));
  f.runner.On(f.ComposePrefix("s3"), Failed(14, "no such file\n"));
  // A non-zero exit from is-active is an answer, not an error: it leaves SystemdUp false.
  f.runner.On({"systemctl", "is-active", "--quiet", "qor-s3.service"}, Failed(3));
  auto m = f.Make();
  auto rows = m.StackStatuses({"qor-manager", "s3"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Stack->Stack, "manager");
  EXPECT_EQ(rows[0].Containers.size(), 2u);
  EXPECT_EQ(rows[0].Containers[1].State, "exited");
  EXPECT_TRUE(rows[0].SystemdUp);
  EXPECT_TRUE(rows[0].Installed);
  EXPECT_TRUE(rows[0].ListError.empty());
  EXPECT_FALSE(rows[1].Installed);
  // A failed listing stays with its own row. manager keeps its containers, and the call as a whole
  // still returns both rows.
  EXPECT_EQ(rows[1].ListError, "docker compose ps: no such file: exit status 14");
  EXPECT_EQ(rows[1].Stack->Stack, "s3");
  EXPECT_TRUE(rows[1].Containers.empty());
  EXPECT_FALSE(rows[1].SystemdUp);
  // Stopped containers are listed as well, with their service and exit code.
  const Argv ps = {"ps", "--all", "--format",
                   "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}\t{{.Service}}\t{{.ExitCode}}"};
  auto psOf = [&](const std::string& stack) {
    // The prefix is copied before the ps arguments are appended, giving the complete command with
    // its format. The field order in that format is the one the scripted rows above must follow.
    Argv a = f.ComposePrefix(stack);
    a.insert(a.end(), ps.begin(), ps.end());
    return a;
  };
  EXPECT_EQ(f.runner.Argvs(), (Argvs{psOf("manager"),
                                     {"systemctl", "is-active", "--quiet", "qor-manager.service"},
                                     psOf("s3"),  // asked although missing
                                     {"systemctl", "is-active", "--quiet", "qor-s3.service"}}));

  // An empty list stands for the whole catalogue of five stacks, whereas a list holding only
  // unknown names selects nothing. The two must not be confused, or a mistyped name would act on
  // everything.
  EXPECT_EQ(m.StackStatuses({}).size(), 5u);
  EXPECT_TRUE(m.StackStatuses({"console"}).empty());
}

// status: one engine call for every stack, its rows split by project; a
// failed call is every stack's listing error.
TEST(StackManager, PlatformStatusesAskTheEngineOnce) {
  Fixture f;
  f.Install("manager");
  f.runner.On({"systemctl", "is-active", "--quiet"}, Ok());
  // Here the third field is the engine's status text, from which health and exit code have to be
  // read: "Up 1 minute (healthy)" gives "healthy" and "Exited (2) 1 minute ago" gives 2. The fifth
  // field is the project that assigns a row to a stack, as qor-manager does for manager.
  f.runner.On({"docker", "ps", "--all"},
              Ok("manager-api\trunning\tUp 1 minute (healthy)\t\tqor-manager\tmanager-api\t\n"
                 "qor-s3\texited\tExited (2) 1 minute ago\t\tqor-s3\tqor-s3\t\n"
                 "web\trunning\tUp 1 minute\t\tsomeone-else\tweb\t\n"));
  auto m = f.Make();
  auto rows = m.PlatformStatuses({});
  ASSERT_EQ(rows.size(), 5u);
  size_t engine_calls = 0;
  // Only commands starting with docker are counted, because systemctl is asked as well and would
  // distort the total.
  for (const auto& argv : f.runner.Argvs()) engine_calls += argv[0] == "docker" ? 1 : 0;
  EXPECT_EQ(engine_calls, 1u);
  // Rows come in catalogue order: database 0, s3 1, manager 2, worker 3, alert-report 4. s3 is not
  // installed but still gets its container, since the match is by project and not by Compose file.
  EXPECT_EQ(rows[1].Stack->Stack, "s3");
  EXPECT_FALSE(rows[1].Installed);
  ASSERT_EQ(rows[1].Containers.size(), 1u);
  EXPECT_EQ(rows[1].Containers[0].ExitCode, 2);
  EXPECT_EQ(rows[2].Stack->Stack, "manager");
  EXPECT_TRUE(rows[2].Installed);
  ASSERT_EQ(rows[2].Containers.size(), 1u);
  EXPECT_EQ(rows[2].Containers[0].Health, "healthy");
  // The "web" container belongs to a foreign project, so it must not turn up in any of the stacks
  // left without containers.
  for (size_t i : {0u, 3u, 4u}) EXPECT_TRUE(rows[i].Containers.empty()) << rows[i].Stack->Stack;

  Fixture down;
  down.runner.On({"systemctl", "is-active", "--quiet"}, Failed(3));
  down.runner.On({"docker", "ps", "--all"}, Failed(1, "Cannot connect to the Docker daemon\n"));
  auto m2 = down.Make();
  auto named = m2.PlatformStatuses({"worker"});
  ASSERT_EQ(named.size(), 1u);
  // The single failed call is reported in the row of the stack that was asked for, under "docker
  // ps" and not "docker compose ps".
  EXPECT_EQ(named[0].ListError, "docker ps: Cannot connect to the Docker daemon: exit status 1");
  EXPECT_TRUE(m2.PlatformStatuses({"console"}).empty());
}

TEST(StackManager, PullOrBuildAllPulledGivesEmptySetAndNoCallback) {
  Fixture f;
  // Neither stack is installed here, yet both are pulled: unlike Start, PullOrBuild does not skip
  // stacks for that reason.
  f.runner.On(f.Compose("manager", "pull"), Ok());
  f.runner.On(f.Compose("worker", "pull"), Ok());
  auto m = f.Make();
  int calls = 0;
  auto built = m.PullOrBuild([&](const std::string&) { ++calls; }, false, {"manager", "worker"});
  ASSERT_TRUE(built);
  // The set holds built stacks only. Pulled ones are left out, so a later Start would not give
  // them "--pull never".
  EXPECT_TRUE(built->empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.runner.Argvs(), (Argvs{f.Compose("manager", "pull"), f.Compose("worker", "pull")}));
}

TEST(StackManager, PullOrBuildBuildsRefusedStacksAfterTheCallback) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "quiet");
    Fixture f;
    f.runner.On(f.Compose("manager", "pull"), Ok());
    f.runner.On(f.Compose("alert-report", "pull"), Ok());
    f.runner.On(f.Compose("worker", "build"), Ok());
    auto prefix = f.ComposePrefix("worker");
    auto pull = prefix;
    pull.push_back("pull");
    // "pull access denied" is what marks the failure as a refusal and leads to a build. As a
    // prefix rule it also answers "pull --quiet", so the live run meets the same refusal on its
    // second try.
    f.runner.On(
        pull,
        Failed(1, "Error response from daemon: pull access denied for registry.qorvane.io/qorvane/worker-agent\n"));
    auto config = prefix;
    config.push_back("config");
    // One rule answers both "config --services" and "config". The build key in this text is what
    // allows the local build.
    f.runner.On(config, Ok("services:\n  worker-agent:\n    build:\n      context: /src\n"));
    auto m = f.Make();
    std::vector<std::string> seen;
    auto built = m.PullOrBuild(
        [&](const std::string& s) {
          seen.push_back(s);
          // Quiet, the pulls of manager and worker come first, which makes two calls; live, the
          // repeated pull makes three. The config commands have not run yet either.
          EXPECT_EQ(f.runner.calls.size(), live ? 3u : 2u);  // called before the build begins
        },
        live, {"manager", "worker", "alert-report"});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built, (BuiltSet{{"worker", true}}));
    EXPECT_EQ(seen, std::vector<std::string>{"worker"});
    // Live, the refusal is recognised by a quiet second pull of that stack.
    Argvs want = {f.Compose("manager", "pull"), f.Compose("worker", "pull")};
    if (live) want.push_back(f.Compose("worker", "pull --quiet"));
    for (const char* sub : {"config --services", "config", "build"}) want.push_back(f.Compose("worker", sub));
    // A refusal that ends in a successful build does not stop the loop, so the next stack is still
    // pulled.
    want.push_back(f.Compose("alert-report", "pull"));
    EXPECT_EQ(f.runner.Argvs(), want);
    // Attached error output goes straight to the terminal and leaves no text to examine, which is
    // why the live run needs its second pull. Collected output can be examined at once.
    EXPECT_EQ(f.runner.calls[0].err, live ? base::Sink::Attach : base::Sink::Collect);
  }
}

TEST(StackManager, PullOrBuildFailures) {
  {
    Fixture f;
    auto pull = f.ComposePrefix("manager");
    pull.push_back("pull");
    // "manifest unknown" counts as a refusal too, so a build is tried. It fails because the
    // Compose file names an image but has no build key.
    f.runner.On(pull, Failed(1, "manifest for x:2.0 not found: manifest unknown\n"));
    auto config = f.ComposePrefix("manager");
    config.push_back("config");
    f.runner.On(config, Ok("services:\n  manager-api:\n    image: x\n"));
    auto m = f.Make();
    bool called = false;
    auto built = m.PullOrBuild([&](const std::string&) { called = true; }, false, {"qor-manager"});
    ASSERT_FALSE(built);
    // The callback announces the build before the build key is looked for, so it runs even when no
    // build follows.
    EXPECT_TRUE(called);
    EXPECT_EQ(built.error().message(),
              "imagens da stack manager nao encontradas no registry e o compose nao possui diretiva 'build:' para "
              "construcao local. Verifique se voce tem acesso ao registry (docker login) ou se os arquivos compose "
              "possuem contexto de build configurado");
    // The message is meant for the user; code can recognise the case by the error value, whatever
    // the text.
    EXPECT_TRUE(built.error().Is(docker::ErrNoBuildDirective()));
  }
  {
    Fixture f;
    // A network failure is not a refusal. It ends the operation at the first pull: no config, no
    // build, and worker is never reached.
    f.runner.On(f.ComposePrefix("manager"), Failed(1, "net/http: TLS handshake timeout\n"));
    auto m = f.Make();
    auto built = m.PullOrBuild(nullptr, false, {"manager", "worker"});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "pull manager: docker compose pull: net/http: TLS handshake timeout: exit status 1");
    EXPECT_EQ(f.runner.calls.size(), 1u);
  }
  {
    Fixture f;
    auto build = f.ComposePrefix("s3");
    // The bare prefix answers the pull, and the longer rules added below answer config and build.
    // The config copy has to be taken before "build" is appended to the original.
    f.runner.On(build, Failed(1, "pull access denied\n"));
    auto config = build;
    config.push_back("config");
    f.runner.On(config, Ok("services:\n  s3:\n    build: .\n"));
    build.push_back("build");
    f.runner.On(build, Failed(1, "failed to solve: no Dockerfile\n"));
    auto m = f.Make();
    auto built = m.PullOrBuild(nullptr, false, {"s3"});  // no callback given
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "build s3: docker compose build: failed to solve: no Dockerfile: exit status 1");
  }
}

TEST(StackManager, WaitHealthyFindsTheStackOrFailsAtOnce) {
  Fixture f;
  auto m = f.Make();
  auto st = m.WaitHealthy("console", std::chrono::seconds(300));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stack desconhecida: console");
  EXPECT_TRUE(f.runner.calls.empty());

  // The unit is not asked (the strict runner has no rule for systemctl):
  // only the containers count.
  f.runner.On(f.Compose("worker", "ps --all"), Ok("worker-agent\trunning\thealthy\t\tworker-agent\t0\n"));
  auto start = f.clock.Now();
  ASSERT_TRUE(m.WaitHealthy("qor-worker", std::chrono::seconds(300)));
  EXPECT_EQ(f.clock.Now() - start, std::chrono::seconds(0));  // healthy at the first look

  // Not installed: Compose lists no container until the deadline, looked
  // at every 2 seconds and once more at the deadline.
  f.runner.On(f.Compose("manager", "ps --all"), Ok(""));
  // Drops the earlier worker call, so that the count below covers this wait alone.
  f.runner.calls.clear();
  auto late = m.WaitHealthy("manager", std::chrono::seconds(12));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "timeout esperando containers ficarem healthy: nenhum container encontrado");
  EXPECT_EQ(f.runner.calls.size(), 7u);  // 0, 2, 4, 6, 8, 10 and 12 s
}

// The wait looks at once and then every 2 seconds; a listing that fails is
// one more look, not the end of the wait.
TEST(StackManager, WaitHealthyLooksEveryTwoSecondsUntilUp) {
  Fixture f;
  ASSERT_TRUE(base::MkdirAll(f.etc, 0755));
  // The file is written directly so that it declares two services, and its directory has to exist
  // first. Both services need a container that is up before the wait may end.
  ASSERT_TRUE(base::WriteFile(f.File("manager"), "services:\n  manager-db: {}\n  manager-api: {}\n", 0640));
  // One answer per look: the listing fails, then the database is starting and the API is absent,
  // then the API is restarting, and at last both run. manager-api has no health check, so running
  // alone is enough for it.
  f.runner.OnSequence(f.Compose("manager", "ps --all"), {
                                                            Failed(1, "daemon busy"),
                                                            Ok("manager-db\trunning\tstarting\t\tmanager-db\t0\n"),
                                                            Ok("manager-db\trunning\thealthy\t\tmanager-db\t0\n"
                                                               "manager-api\trestarting\t\t\tmanager-api\t1\n"),
                                                            Ok("manager-db\trunning\thealthy\t\tmanager-db\t0\n"
                                                               "manager-api\trunning\t\t\tmanager-api\t0\n"),
                                                        });
  auto m = f.Make();
  auto start = f.clock.Now();
  ASSERT_TRUE(m.WaitHealthy("manager", std::chrono::seconds(300)));
  EXPECT_EQ(f.clock.Now() - start, std::chrono::seconds(6));  // looks at 0, 2, 4 and 6 s
  EXPECT_EQ(f.runner.calls.size(), 4u);
}

}  // namespace
}  // namespace qor::service
