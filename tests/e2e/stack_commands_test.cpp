/*
 * Runs the command-line program end to end against a fake docker and checks what start, stop,
 * restart, logs and status print, which exit code they end with and which docker calls they make.
 * A test builds its own StackSandbox, installs some stacks, scripts the fake's answers by stack
 * and Compose subcommand, then calls Qor with the arguments a user would type. Expected output is
 * put together from the small line builders below and mostly compared byte for byte, colour codes
 * included. Answers have to be set before the Qor call that needs them, and the call log keeps
 * growing across runs of one sandbox until ClearCalls.
 */
#include <gtest/gtest.h>

#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

// A macro rather than a function, because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave only the helper and the test body would go on. It has to stand
// before the StackSandbox is built.
#define NEED_SANDBOX() \
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable()

// The leading newline gives the blank line between the last step and the summary. The step lines
// of a test are concatenated directly in front of this.
const std::string kStartedTail =
    "\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n  Use 'qorctl status' para verificar o estado.\n";
const std::string kStoppedTail = "\n\033[32m✓ Servicos parados com sucesso!\033[0m\n";
const std::string kRestartedTail =
    "\n\033[32m✓ Servicos reiniciados com sucesso!\033[0m\n  Use 'qorctl status' para verificar o estado.\n";
// The {} is not a format call; Unknown swaps it for the word under test. The list ends in "all"
// because start, stop and restart take that word.
const std::string kUnknownService =
    "Erro: servico desconhecido: {}\nServicos disponiveis: manager, worker-agent, alert-report, database, s3, all\n";

// Follows the "stack desconhecida" error of logs and status, whose list of names differs from
// kUnknownService by leaving out "all".
const std::string kStackWords = "Stacks disponiveis: manager, worker-agent, alert-report, database, s3\n";

// The listing every wait for health asks Compose for, as the fake logs it.
const std::string kPsAll =
    "ps --all --format $'{{.Name}}\\t{{.State}}\\t{{.Health}}\\t{{.Ports}}\\t{{.Service}}\\t{{.ExitCode}}'";

// A `ps --all` row.
std::string Row(const std::string& name, const std::string& state, const std::string& health = "", int code = 0) {
  // Fills the six columns kPsAll asks for, with Ports left empty and Service equal to the
  // container name. Row("worker-agent-init", "exited", "", 2) gives name, exited, two empty
  // columns, the name again and 2. The Service column lets a row be matched to a service the
  // Compose file declares.
  return name + "\t" + state + "\t" + health + "\t\t" + name + "\t" + std::to_string(code) + "\n";
}

// Takes the short stack name, such as "worker", while the started and stopped lines use the
// display name, "Worker Agent".
std::string Waited(const std::string& stack) { return Tick("Aguardando " + stack + " ficar healthy..."); }

// The line of a stack left out because it is not installed.
std::string Skipped(const std::string& display) {
  return "\033[33m-\033[0m " + display + " nao esta instalado, ignorado\n";
}

// Works on a copy, since replace changes the string in place and the template is shared by several
// tests. The word goes in as given: "qor-console" keeps its prefix in the message.
std::string Unknown(const std::string& word) {
  std::string s = kUnknownService;
  return s.replace(s.find("{}"), 2, word);
}

// Three names are in play: the word typed (worker-agent), the stack (worker) and the display name
// (Worker Agent).
TEST(E2EStart, ServiceWordStartsAndWaitsForThatStackOnly) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  sb.Answer("worker", "ps", Row("worker-agent", "running", "healthy"));
  // The blanks and capitals are deliberate: the word is trimmed and matched without regard to
  // case.
  auto r = sb.Qor({"start", "  Worker-Agent "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Worker Agent iniciado") + Waited("worker") + kStartedTail);
  // Compares the whole docker log, not only the Compose calls, so an extra call to another stack
  // or a second poll would fail here. One ps is enough because the first answer is already
  // healthy.
  EXPECT_EQ(sb.Calls("docker"),
            (std::vector<std::string>{ComposeCall("worker", "up -d --remove-orphans"), ComposeCall("worker", kPsAll)}));
}

// start waits for the verdict status gives: a declared service without a
// container fails the run naming it (status right after says 3 as well),
// and a one-shot job that finished with 0 is no reason to wait. The build
// whose wait lasts two seconds runs these.
TEST(E2EStart, WaitsForWhatStatusCountsAsUp) {
  NEED_SANDBOX();
  // The restart policy tells the two kinds of service apart: "no" marks the one-shot job, which
  // may end, while unless-stopped services have to be running. The quotes keep YAML from reading
  // no as a boolean.
  const std::string compose =
      "services:\n  worker-agent-db:\n    restart: unless-stopped\n  worker-agent-init:\n    restart: \"no\"\n"
      "  worker-agent:\n    restart: unless-stopped\n";
  const std::string db = Row("worker-agent-db", "running", "healthy");
  struct Case {
    const char* name;
    std::string ps;
    std::string notUp;  // empty: up
  };
  // In the first case the Compose file declares worker-agent but no row has that service, so it is
  // reported as ausente, while the init job with code 0 is not mentioned. In the second the agent
  // runs, yet the job's code 2 alone keeps the stack down. The third differs from it only in that
  // code, 0, and passes. A running row with an empty health column counts as up.
  for (const auto& c : std::vector<Case>{
           {"agent container missing", db + Row("worker-agent-init", "exited"), "worker-agent(ausente)"},
           {"init job failed", db + Row("worker-agent-init", "exited", "", 2) + Row("worker-agent", "running"),
            "worker-agent-init(exited 2)"},
           {"init job finished", db + Row("worker-agent-init", "exited") + Row("worker-agent", "running"), ""},
       }) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case keeps one case's answers and call log out of the next.
    StackSandbox sb;
    sb.WriteHostFile(ComposeFile("worker"), compose, 0640);
    sb.Answer("worker", "ps", c.ps);
    // The failing cases wait until the timeout, so the short-wait build is needed here; the "2s"
    // in the expected text below is that build's limit.
    auto r = sb.Qor({"start", "worker-agent"}, QOR_SHORT_WAIT_BIN);
    // Asked with the default binary over the same ps answer, so the two verdicts can be compared:
    // 0 with 0, or 1 from start with 3 from status.
    auto status = sb.Qor({"status", "worker-agent"});
    if (c.notUp.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, Tick("Worker Agent iniciado") + Waited("worker") + kStartedTail);
      EXPECT_EQ(status.exit_code, 0) << status.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Erro: stacks nao saudaveis: worker\n");
    // The first line is still a tick because up itself succeeded; only the wait failed. Details go
    // to stdout under the display name, while stderr carries one line with the short stack name.
    EXPECT_EQ(r.out, Tick("Worker Agent iniciado") + Cross("Aguardando worker ficar healthy...") +
                         "\n\033[31m✗ Servicos iniciados, mas nem todos estao saudaveis:\033[0m\n"
                         "  - Worker Agent: nao ficou healthy em 2s: timeout esperando containers ficarem healthy: " +
                         c.notUp +
                         "\n"
                         "  Use 'qorctl status' e 'qorctl logs worker' para investigar.\n");
    EXPECT_EQ(status.exit_code, 3) << status.out;
  }
}

// Pins the order of a full start: bring up each installed stack first, then wait for them in the
// same order. The tenant step runs once the manager is healthy and before the wait for the worker.
// Stacks that are not installed get their line at their turn in the start phase and no wait.
TEST(E2EStart, AllStacksThenManagerHealthAndTenants) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"database", "manager", "worker"});  // s3 and alert-report not installed
  sb.Answer("database", "ps", Row("qor-database", "running", "healthy"));
  // The frontend row has no health value, as for a container without a health check; running is
  // enough for it.
  sb.Answer("manager", "ps", Row("manager-api", "running", "healthy") + Row("manager-frontend", "running"));
  sb.Answer("worker", "ps", Row("worker-agent", "running", "healthy"));
  auto r = sb.Qor({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Database iniciado") + Skipped("S3 Storage") + Tick("Manager iniciado") +
                       Tick("Worker Agent iniciado") + Skipped("Alert Report") + Waited("database") +
                       Waited("manager") + Tick("Inicializando dados default dos tenants...") + Waited("worker") +
                       kStartedTail);
  auto calls = sb.Calls("docker");
  // Three up calls, three ps calls and one exec make seven. ASSERT stops the test here on another
  // count, so the indexing below stays within the vector.
  ASSERT_EQ(calls.size(), 7u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], ComposeCall("database", "up -d --remove-orphans"));
  EXPECT_EQ(calls[1], ComposeCall("manager", "up -d --remove-orphans"));
  EXPECT_EQ(calls[2], ComposeCall("worker", "up -d --remove-orphans"));
  EXPECT_EQ(calls[3], ComposeCall("database", kPsAll));
  EXPECT_EQ(calls[4], ComposeCall("manager", kPsAll));
  // rfind with position 0 can match only at the start, which makes this a prefix check: the script
  // handed to bash is left out of the comparison.
  EXPECT_EQ(calls[5].rfind("docker exec manager-api bash -c ", 0), 0u) << calls[5];
  EXPECT_EQ(calls[6], ComposeCall("worker", kPsAll));
}

// The tenant step is best effort: its failure shows as a cross on its own line and a warning in
// the log, while the run still ends with 0 and the success tail.
TEST(E2EStart, UnitNameAndFailingTenantStepStillSucceeds) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager"});
  // A row with only the first four columns, without service and exit code, is accepted too.
  sb.Answer("manager", "ps", "manager-api\trunning\t\t\n");
  sb.ExecFails();
  auto r = sb.Qor({"start", "qor-manager"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Manager iniciado") + Waited("manager") + Cross("Inicializando dados default dos tenants...") +
                       kStartedTail);
  EXPECT_NE(r.log.find("level=WARN msg=\"inicializacao dos tenants falhou\""), std::string::npos) << r.log;
  // The warning belongs in the log alone; stderr stays empty because the command succeeded.
  EXPECT_EQ(r.err, "");
}

TEST(E2EStart, UnknownWordFailsBeforeTouchingStacks) {
  NEED_SANDBOX();
  StackSandbox sb;
  // With the whole set of stacks installed, the refusal can only come from the word itself.
  sb.Install(kAllStacks);
  auto r = sb.Qor({"start", "console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Unknown("console"));
  EXPECT_TRUE(sb.Calls("docker").empty());
}

// s3 is second in the order database, s3, manager, worker, alert-report, so one stack has started
// and three are still to come when it fails.
TEST(E2EStart, FailingStackInTheMiddleEndsTheRun) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  // The arguments after the subcommand are the fake's stdout, exit code and stderr.
  sb.Answer("s3", "up", "", 1, "Error response from daemon: driver failed programming external connectivity\n");
  auto r = sb.Qor({"start", "all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Tick("Database iniciado") + Cross("Iniciando S3 Storage..."));
  // The message nests from the step through the stack and the Compose subcommand to Compose's own
  // stderr, whose final newline is removed so that the exit status can follow on the same line.
  EXPECT_EQ(r.err,
            "Erro: erro ao iniciar S3 Storage: iniciando s3: docker compose up: Error response from daemon: driver "
            "failed programming external connectivity: exit status 1\n");
  // No ps appears for database, since waiting starts only after the last up, and no down either: a
  // stack already started is left running.
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("database", "up -d --remove-orphans"),
                                                         ComposeCall("s3", "up -d --remove-orphans")}));
}

// Stopping goes through the stacks in the same order as starting, database first. Stacks that are
// not installed produce a line but no Compose call, and do not change the exit code.
TEST(E2EStop, NoArgumentStopsInstalledStacksAndReportsAll) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"worker", "alert-report"});
  auto r = sb.Qor({"stop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Skipped("Database") + Skipped("S3 Storage") + Skipped("Manager") + Tick("Worker Agent parado") +
                       Tick("Alert Report parado") + kStoppedTail);
  EXPECT_EQ(sb.ComposeCalls(),
            (std::vector<std::string>{ComposeCall("worker", "down"), ComposeCall("alert-report", "down")}));
}

TEST(E2EStop, WordsUnitNamesAndNotInstalled) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"s3"});
  // "minio" and the unit name "qor-s3" both lead to the stack s3. Stopping it a second time
  // succeeds as well and runs down again.
  auto minio = sb.Qor({"stop", "minio"});
  ASSERT_EQ(minio.exit_code, 0) << minio.err;
  EXPECT_EQ(minio.out, Tick("S3 Storage parado") + kStoppedTail);
  auto unit = sb.Qor({"stop", "qor-s3"});
  ASSERT_EQ(unit.exit_code, 0) << unit.err;
  EXPECT_EQ(unit.out, Tick("S3 Storage parado") + kStoppedTail);
  auto missing = sb.Qor({"stop", "worker"});  // named but not installed: an error, nothing runs
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Erro: stack worker nao esta instalada (use 'qorctl install')\n");
  // Exactly the two calls for s3: the refused worker stop in between added nothing to the log.
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("s3", "down"), ComposeCall("s3", "down")}));
  auto unknown = sb.Qor({"stop", "qor-console"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, Unknown("qor-console"));
}

// A named stack that is not installed fails the command, whatever word names
// it; without a word the stacks that are not installed are only skipped.
TEST(E2EStackCommands, NamedStackNotInstalledFails) {
  NEED_SANDBOX();
  StackSandbox sb;
  // Only s3 is installed and none of the named cases asks for it, so any Compose call they made
  // would show up in the empty-log check.
  sb.Install({"s3"});
  sb.Answer("s3", "ps", Row("qor-s3", "running", "healthy"));
  struct Case {
    std::vector<std::string> args;
    std::string stack;
  };
  for (const auto& c : std::vector<Case>{
           {{"start", "worker-agent"}, "worker"},
           {{"stop", "qor-manager"}, "manager"},
           {{"restart", "db"}, "database"},
           {{"start", "alert-report"}, "alert-report"},
       }) {
    auto r = sb.Qor(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
    // The error gives the stack's short name, not the word typed: "db" is reported as database and
    // "qor-manager" as manager.
    EXPECT_EQ(r.err, "Erro: stack " + c.stack + " nao esta instalada (use 'qorctl install')\n");
  }
  // Has to come before the restarts below, which do call Compose for s3 and add to the same log.
  EXPECT_TRUE(sb.ComposeCalls().empty());
  // "all" and no word keep skipping what is not installed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"restart"}, {"restart", "all"}}) {
    auto r = sb.Qor(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Skipped("Database") + Tick("S3 Storage reiniciado") + Skipped("Manager") +
                         Skipped("Worker Agent") + Skipped("Alert Report") + Waited("s3") + kRestartedTail);
  }
}

TEST(E2EStop, FailingStackInTheMiddleLeavesLaterStacksAlone) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  // The leading blanks and the final newline of this stderr text are there to be trimmed; the
  // expected error has neither.
  sb.Answer("manager", "down", "", 1, "  network qor-manager_manager-network has active endpoints\n");
  auto r = sb.Qor({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Tick("Database parado") + Tick("S3 Storage parado") + Cross("Parando Manager..."));
  EXPECT_EQ(r.err,
            "Erro: erro ao parar Manager: parando manager: docker compose down: network "
            "qor-manager_manager-network has active endpoints: exit status 1\n");
  // The list ends at manager: the failure stops the loop, so worker and alert-report get no down
  // call.
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("database", "down"), ComposeCall("s3", "down"),
                                                         ComposeCall("manager", "down")}));
}

TEST(E2ERestart, WordsUnitNamesUnknownAndFailure) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  sb.Answer("database", "ps", Row("qor-database", "running", "healthy"));
  sb.Answer("alert-report", "ps", Row("alert-report", "running", "healthy"));
  auto db = sb.Qor({"restart", "DB"});
  ASSERT_EQ(db.exit_code, 0) << db.err;
  EXPECT_EQ(db.out, Tick("Database reiniciado") + Waited("database") + kRestartedTail);
  auto unit = sb.Qor({"restart", "qor-alert-report"});
  ASSERT_EQ(unit.exit_code, 0) << unit.err;
  EXPECT_EQ(unit.out, Tick("Alert Report reiniciado") + Waited("alert-report") + kRestartedTail);
  // Each restart is followed by a ps for the same stack, because restart waits for health just as
  // start does.
  EXPECT_EQ(sb.ComposeCalls(),
            (std::vector<std::string>{ComposeCall("database", "restart"), ComposeCall("database", kPsAll),
                                      ComposeCall("alert-report", "restart"), ComposeCall("alert-report", kPsAll)}));
  auto unknown = sb.Qor({"restart", "console"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, Unknown("console"));

  // Without this the count at the end of the test would include the calls of the two successful
  // restarts above.
  sb.ClearCalls();
  sb.Answer("worker", "restart", "", 1, "no such service\n");
  auto all = sb.Qor({"restart"});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.out, Tick("Database reiniciado") + Tick("S3 Storage reiniciado") + Tick("Manager reiniciado") +
                         Cross("Reiniciando Worker Agent..."));
  EXPECT_EQ(all.err,
            "Erro: erro ao reiniciar Worker Agent: reiniciando worker: docker compose restart: no such service: "
            "exit status 1\n");
  // The four are the restarts of database, s3, manager and worker. There is no ps among them,
  // since the waits come only after the last restart.
  EXPECT_EQ(sb.ComposeCalls().size(), 4u);  // alert-report untouched
}

TEST(E2EStackCommands, MissingConfigurationFails) {
  NEED_SANDBOX();
  StackSandbox sb;
  ::unlink(sb.HostPath("/opt/qor/etc/qor.yml").c_str());
  auto r = sb.Qor({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  // Only the prefix is compared; the text after it depends on how the failure to read the file is
  // worded.
  EXPECT_EQ(r.err.rfind("Erro: carregando config: ", 0), 0u) << r.err;
  EXPECT_TRUE(sb.Calls("docker").empty());
}

// With no options given, the command adds --tail 100 itself and leaves out -f.
TEST(E2ELogs, DefaultsPassTailHundredAndNoFollow) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"worker"});
  sb.Answer("worker", "logs", "worker-agent  | started\n");
  auto r = sb.Qor({"logs", "worker"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "worker-agent  | started\n");  // Compose's own output reaches the terminal
  EXPECT_EQ(sb.Calls("docker"), std::vector<std::string>{ComposeCall("worker", "logs --tail 100")});
}

TEST(E2ELogs, UnitNameFollowTailAndServices) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager"});
  auto r = sb.Qor({"logs", "qor-manager", "manager-api", "manager-task", "-f", "--tail", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto same = sb.Qor({"logs", "manager", "manager-api", "manager-task", "--follow", "--tail=5"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  // Both spellings have to give this one command. Options come before the service names here,
  // although the user typed the services first.
  const std::string want = ComposeCall("manager", "logs -f --tail 5 manager-api manager-task");
  EXPECT_EQ(sb.Calls("docker"), (std::vector<std::string>{want, want}));
}

TEST(E2ELogs, SinceAndTailAreCheckedThenPassedOn) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager"});
  auto r = sb.Qor({"logs", "manager", "--since", "1h30m", "--tail", "all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no --tail given, the default of 100 is still passed next to --since, and the date reaches
  // Compose unchanged, offset included.
  auto t = sb.Qor({"logs", "manager", "manager-api", "--since=2026-02-17T08:00:00-03:00"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(sb.Calls("docker"),
            (std::vector<std::string>{ComposeCall("manager", "logs --tail all --since 1h30m"),
                                      ComposeCall("manager",
                                                  "logs --tail 100 --since 2026-02-17T08:00:00-03:00 "
                                                  "manager-api")}));
  // An empty err means that only the start of the message is checked. The value "--follow" after
  // --since= is such a case: it has to be refused as a value, not handed on as an option.
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"logs", "manager", "--since", "ontem"},
       "Erro: valor invalido para --since: \"ontem\" (use uma duracao como 10m, 2h ou 1h30m, ou uma data RFC 3339 "
       "como 2026-02-17 ou 2026-02-17T08:00:00Z)\n"},
      {{"logs", "manager", "--since=--follow"}, ""},
      {{"logs", "manager", "--tail=dez"},
       "Erro: valor invalido para --tail: \"dez\" (use um numero inteiro nao negativo ou all)\n"},
  };
  for (const auto& c : cases) {
    auto f = sb.Qor(c.argv);
    EXPECT_EQ(f.exit_code, 1) << c.argv.back();
    if (!c.err.empty()) {
      EXPECT_EQ(f.err, c.err);
    } else {
      EXPECT_EQ(f.err.rfind("Erro: valor invalido para --", 0), 0u) << f.err;
    }
  }
  // The two are the successful runs above, whose calls are still in the log.
  EXPECT_EQ(sb.Calls("docker").size(), 2u) << "nothing refused reaches Compose";
}

TEST(E2ELogs, UnknownStackAndComposeFailure) {
  NEED_SANDBOX();
  StackSandbox sb;
  // Nothing is installed yet, so this also shows that an unknown name is reported as unknown and
  // not as a stack that is not installed.
  auto r = sb.Qor({"logs", "console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Erro: stack desconhecida: console\n" + kStackWords);
  EXPECT_TRUE(sb.Calls("docker").empty());

  sb.Install({"s3"});
  // Compose's 14 does not become the exit code of the command, which is 1; it appears only in the
  // error text.
  sb.Answer("s3", "logs", "", 14, "no such service: qor-s3\n");
  auto f = sb.Qor({"logs", "s3"});
  EXPECT_EQ(f.exit_code, 1);
  // Compose's message was shown as it came; the error names the exit status.
  EXPECT_EQ(f.err,
            "no such service: qor-s3\n"
            "Erro: docker compose logs: exit status 14\n");
}

TEST(E2EStatus, TableForAllStacks) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager", "worker"});
  sb.UnitActive("manager");
  // These rows stop at the ports column and cover a healthy, a starting and a restarting
  // container; the worker's row below carries all six columns so that code 137 is known.
  sb.Answer("manager", "ps",
            "manager-balancer\trunning\thealthy\t0.0.0.0:80->80/tcp, [::]:80->80/tcp, 0.0.0.0:443->443/tcp, [::]:443\n"
            "manager-api\trunning\tstarting\t\n"
            "manager-task\trestarting\t\t\n");
  sb.Answer("worker", "ps", "worker-agent\texited\t\t\tworker-agent\t137\n");
  auto r = sb.Qor({"status"});
  EXPECT_EQ(r.exit_code, 3) << r.err;  // containers down: the table is shown, the exit status says so
  EXPECT_EQ(r.err, "");
  // The stacks not installed are one line each; the stopped container says
  // how it ended.
  auto golden = base::ReadFile(std::string(QOR_TEST_DATA) + "/status_all.golden");
  // ASSERT, because the golden content is dereferenced next; an unreadable file ends the test
  // here.
  ASSERT_TRUE(golden);
  EXPECT_EQ(r.out, *golden);
  // Unlike start, status does not go through Compose: a single docker call serves the whole table.
  // These counts have to be taken before the second run below adds to the log.
  EXPECT_EQ(sb.ComposeCalls().size(), 0u);
  EXPECT_EQ(sb.Calls("docker").size(), 1u) << "one question to the engine for every stack";
  // One question for each of the five stacks, installed or not. Index 2 is the manager because
  // database and s3 come before it.
  EXPECT_EQ(sb.Calls("systemctl").size(), 5u);
  EXPECT_EQ(sb.Calls("systemctl")[2], "systemctl is-active --quiet qor-manager.service");
  // "all", as start takes it, is the same as no word.
  auto all = sb.Qor({"status", "all"});
  EXPECT_EQ(all.exit_code, 3);
  EXPECT_EQ(all.out, r.out);
}

// Nothing installed: one line says so, and the exit status is that of a
// platform that is not up.
TEST(E2EStatus, NothingInstalled) {
  NEED_SANDBOX();
  StackSandbox sb;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"status", "all"}, {"status", "ALL"}}) {
    // No Install call precedes this, and "ALL" shows that case does not matter for this word
    // either.
    auto r = sb.Qor(args);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "Nenhuma stack instalada.\n");
    EXPECT_EQ(r.err, "");
  }
}

// logs of a stack that is not installed fails as start fails, before
// Compose is asked anything.
TEST(E2ELogs, AStackNotInstalledIsRefusedAsStartRefusesIt) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"worker"});
  auto logs = sb.Qor({"logs", "manager"});
  auto start = sb.Qor({"start", "manager"});
  EXPECT_EQ(logs.exit_code, 1);
  EXPECT_EQ(logs.err, "Erro: stack manager nao esta instalada (use 'qorctl install')\n");
  EXPECT_EQ(start.exit_code, 1);
  // Comparing the two errors directly keeps logs and start in step should the wording change in
  // one of them.
  EXPECT_EQ(start.err, logs.err);
  EXPECT_EQ(sb.ComposeCalls().size(), 0u);
  auto installed = sb.Qor({"logs", "worker-agent", "--tail", "5"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  // The size is asserted before the element is read, and one call in total means that both
  // refusals above left no trace.
  ASSERT_EQ(sb.ComposeCalls().size(), 1u);
  EXPECT_EQ(sb.ComposeCalls()[0], ComposeCall("worker", "logs --tail 5"));
}

TEST(E2EStatus, OneStackByNameOrUnitName) {
  NEED_SANDBOX();
  StackSandbox sb;
  // Install is not called here: status reports the containers the engine lists even so. The
  // capital in "Running" checks that the state is compared without regard to case, as the run has
  // to end with 0.
  sb.Answer("alert-report", "ps", "alert-report\trunning\t\t\nalert-report-redis\tRunning\thealthy\t6379/tcp\n");
  auto r = sb.Qor({"status", "qor-alert-report"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto golden = base::ReadFile(std::string(QOR_TEST_DATA) + "/status_alert_report.golden");
  ASSERT_TRUE(golden);
  EXPECT_EQ(r.out, *golden);
  auto byName = sb.Qor({"status", "alert-report"});
  EXPECT_EQ(byName.out, *golden);
}

// The words start takes name a stack for every command that takes one.
TEST(E2EStackCommands, SameStackWordsEverywhere) {
  NEED_SANDBOX();
  StackSandbox sb;
  // The worker's Compose file as the configuration gives it, every service running.
  auto gen = sb.Qor({"generate", "--stack", "worker"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  // Drops the first line of the generate output and stores the rest as the stack's Compose file.
  // Should there be no newline, find gives npos, npos + 1 wraps to 0 and the whole output is kept.
  sb.WriteHostFile(ComposeFile("worker"), gen.out.substr(gen.out.find('\n') + 1), 0640);
  std::string rows;
  // These names have to match the services in the generated file: a declared service without a row
  // counts as ausente and would make start and status fail.
  for (const char* svc : {"worker-agent-db", "worker-agent-redis", "worker-agent"}) {
    rows += std::string(svc) + "\trunning\t\t\t" + svc + "\t0\n";
  }
  sb.Answer("worker", "ps", rows);
  for (const char* word : {"worker-agent", "worker", "qor-worker", " Worker-Agent "}) {
    SCOPED_TRACE(word);
    // Empties the log alone; the ps rows set above go on answering for each word.
    sb.ClearCalls();
    // The fake's answer is fixed and does not follow the commands, so status still sees running
    // containers after the stop.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"start", word},
                                                                                      {"stop", word},
                                                                                      {"restart", word},
                                                                                      {"status", word},
                                                                                      {"logs", word},
                                                                                      {"upgrade", word, "--dry-run"}}) {
      auto r = sb.Qor(args);
      EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
    // Whichever word was typed, Compose has to be given the same project name. The blanks around
    // it keep a longer name from matching.
    for (const auto& c : sb.ComposeCalls()) EXPECT_NE(c.find(" -p qor-worker "), std::string::npos) << c;
  }
}

TEST(E2EStatus, EmptyStackAndUnknownNames) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto r = sb.Qor({"status", "s3"});
  // Being down is 3 and a wrong name is 1, so a script can tell the two apart. A known stack that
  // is not installed counts as down here, while start refuses it with 1.
  EXPECT_EQ(r.exit_code, 3) << r.err;  // named, and nothing of it runs
  EXPECT_EQ(r.out, "\n=== QOR Object Storage (MinIO/S3) === \033[2mnao instalado\033[0m\n\n");
  for (const char* word : {"console", "qor-console", "s4"}) {
    auto u = sb.Qor({"status", word});
    EXPECT_EQ(u.exit_code, 1);
    // "s4" is one character away from "s3" and gets a suggestion; "console" resembles no stack and
    // gets only the list.
    const std::string hint = std::string(word) == "s4" ? "Voce quis dizer \"s3\"?\n" : "";
    EXPECT_EQ(u.err, std::string("Erro: stack desconhecida: ") + word + "\n" + kStackWords + hint);
  }
}

}  // namespace
}  // namespace qor::testing
