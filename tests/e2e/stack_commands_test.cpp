#include <gtest/gtest.h>

#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

#define NEED_SANDBOX() \
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable()

const std::string kStartedTail =
    "\n\033[32m✓ Servicos iniciados com sucesso!\033[0m\n  Use 'qorctl status' para verificar o estado.\n";
const std::string kStoppedTail = "\n\033[32m✓ Servicos parados com sucesso!\033[0m\n";
const std::string kRestartedTail =
    "\n\033[32m✓ Servicos reiniciados com sucesso!\033[0m\n  Use 'qorctl status' para verificar o estado.\n";
const std::string kUnknownService =
    "Erro: servico desconhecido: {}\nServicos disponiveis: manager, worker-agent, alert-report, database, s3, all\n";

const std::string kNothingDone = "\nNenhuma stack instalada para esta operacao (use 'qorctl install').\n";
const std::string kStackWords = "Stacks disponiveis: manager, worker-agent, alert-report, database, s3\n";

// The line of a stack left out because it is not installed.
std::string Skipped(const std::string& display) {
  return "\033[33m-\033[0m " + display + " nao esta instalado, ignorado\n";
}

std::string Unknown(const std::string& word) {
  std::string s = kUnknownService;
  return s.replace(s.find("{}"), 2, word);
}

TEST(E2EStart, ServiceWordStartsThatStackOnlyWithoutHealthWait) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  auto r = sb.Qor({"start", "  Worker-Agent "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Worker Agent iniciado") + kStartedTail);
  EXPECT_EQ(sb.Calls("docker"), std::vector<std::string>{ComposeCall("worker", "up -d --remove-orphans")});
}

TEST(E2EStart, AllStacksThenManagerHealthAndTenants) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"database", "manager", "worker"});  // s3 and alert-report not installed
  sb.Answer("manager", "ps", "manager-api\trunning\thealthy\t\nmanager-frontend\trunning\t\t\n");
  auto r = sb.Qor({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Database iniciado") + Skipped("S3 Storage") + Tick("Manager iniciado") +
                       Tick("Worker Agent iniciado") + Skipped("Alert Report") +
                       Tick("Aguardando manager ficar healthy...") +
                       Tick("Inicializando dados default dos tenants...") + kStartedTail);
  auto calls = sb.Calls("docker");
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], ComposeCall("database", "up -d --remove-orphans"));
  EXPECT_EQ(calls[1], ComposeCall("manager", "up -d --remove-orphans"));
  EXPECT_EQ(calls[2], ComposeCall("worker", "up -d --remove-orphans"));
  EXPECT_EQ(calls[3], ComposeCall("manager", "ps --format $'{{.Name}}\\t{{.State}}\\t{{.Health}}\\t{{.Ports}}'"));
  EXPECT_EQ(calls[4].rfind("docker exec manager-api bash -c ", 0), 0u) << calls[4];
}

TEST(E2EStart, UnitNameAndFailingTenantStepStillSucceeds) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager"});
  sb.Answer("manager", "ps", "manager-api\trunning\t\t\n");
  sb.ExecFails();
  auto r = sb.Qor({"start", "qor-manager"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Manager iniciado") + Tick("Aguardando manager ficar healthy...") +
                       Cross("Inicializando dados default dos tenants...") + kStartedTail);
  EXPECT_NE(r.log.find("level=WARN msg=\"inicializacao dos tenants falhou\""), std::string::npos) << r.log;
  EXPECT_EQ(r.err, "");
}

TEST(E2EStart, UnknownWordFailsBeforeTouchingStacks) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  auto r = sb.Qor({"start", "console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Unknown("console"));
  EXPECT_TRUE(sb.Calls("docker").empty());
}

TEST(E2EStart, FailingStackInTheMiddleEndsTheRun) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  sb.Answer("s3", "up", "", 1, "Error response from daemon: driver failed programming external connectivity\n");
  auto r = sb.Qor({"start", "all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Tick("Database iniciado") + Cross("Iniciando S3 Storage..."));
  EXPECT_EQ(r.err,
            "Erro: erro ao iniciar S3 Storage: iniciando s3: docker compose up: Error response from daemon: driver "
            "failed programming external connectivity: exit status 1\n");
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("database", "up -d --remove-orphans"),
                                                         ComposeCall("s3", "up -d --remove-orphans")}));
}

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
  auto minio = sb.Qor({"stop", "minio"});
  ASSERT_EQ(minio.exit_code, 0) << minio.err;
  EXPECT_EQ(minio.out, Tick("S3 Storage parado") + kStoppedTail);
  auto unit = sb.Qor({"stop", "qor-s3"});
  ASSERT_EQ(unit.exit_code, 0) << unit.err;
  EXPECT_EQ(unit.out, Tick("S3 Storage parado") + kStoppedTail);
  auto missing = sb.Qor({"stop", "worker"});  // not installed: nothing runs, and it says so
  ASSERT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_EQ(missing.out, Skipped("Worker Agent") + kNothingDone);
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("s3", "down"), ComposeCall("s3", "down")}));
  auto unknown = sb.Qor({"stop", "qor-console"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, Unknown("qor-console"));
}

TEST(E2EStop, FailingStackInTheMiddleLeavesLaterStacksAlone) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  sb.Answer("manager", "down", "", 1, "  network qor-manager_manager-network has active endpoints\n");
  auto r = sb.Qor({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Tick("Database parado") + Tick("S3 Storage parado") + Cross("Parando Manager..."));
  EXPECT_EQ(r.err,
            "Erro: erro ao parar Manager: parando manager: docker compose down: network "
            "qor-manager_manager-network has active endpoints: exit status 1\n");
  EXPECT_EQ(sb.ComposeCalls(), (std::vector<std::string>{ComposeCall("database", "down"), ComposeCall("s3", "down"),
                                                         ComposeCall("manager", "down")}));
}

TEST(E2ERestart, WordsUnitNamesUnknownAndFailure) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  auto db = sb.Qor({"restart", "DB"});
  ASSERT_EQ(db.exit_code, 0) << db.err;
  EXPECT_EQ(db.out, Tick("Database reiniciado") + kRestartedTail);
  auto unit = sb.Qor({"restart", "qor-alert-report"});
  ASSERT_EQ(unit.exit_code, 0) << unit.err;
  EXPECT_EQ(unit.out, Tick("Alert Report reiniciado") + kRestartedTail);
  EXPECT_EQ(sb.ComposeCalls(),
            (std::vector<std::string>{ComposeCall("database", "restart"), ComposeCall("alert-report", "restart")}));
  auto unknown = sb.Qor({"restart", "console"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, Unknown("console"));

  sb.ClearCalls();
  sb.Answer("worker", "restart", "", 1, "no such service\n");
  auto all = sb.Qor({"restart"});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.out, Tick("Database reiniciado") + Tick("S3 Storage reiniciado") + Tick("Manager reiniciado") +
                         Cross("Reiniciando Worker Agent..."));
  EXPECT_EQ(all.err,
            "Erro: erro ao reiniciar Worker Agent: reiniciando worker: docker compose restart: no such service: "
            "exit status 1\n");
  EXPECT_EQ(sb.ComposeCalls().size(), 4u);  // alert-report untouched
}

TEST(E2EStackCommands, MissingConfigurationFails) {
  NEED_SANDBOX();
  StackSandbox sb;
  ::unlink(sb.HostPath("/opt/qor/etc/qor.yml").c_str());
  auto r = sb.Qor({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Erro: carregando config: ", 0), 0u) << r.err;
  EXPECT_TRUE(sb.Calls("docker").empty());
}

TEST(E2ELogs, DefaultsPassTailHundredAndNoFollow) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Answer("worker", "logs", "worker-agent  | started\n");
  auto r = sb.Qor({"logs", "worker"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "worker-agent  | started\n");  // Compose's own output reaches the terminal
  EXPECT_EQ(sb.Calls("docker"), std::vector<std::string>{ComposeCall("worker", "logs --tail 100")});
}

TEST(E2ELogs, UnitNameFollowTailAndServices) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto r = sb.Qor({"logs", "qor-manager", "manager-api", "manager-task", "-f", "--tail", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto same = sb.Qor({"logs", "manager", "manager-api", "manager-task", "--follow", "--tail=5"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  const std::string want = ComposeCall("manager", "logs -f --tail 5 manager-api manager-task");
  EXPECT_EQ(sb.Calls("docker"), (std::vector<std::string>{want, want}));
}

TEST(E2ELogs, SinceAndTailAreCheckedThenPassedOn) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto r = sb.Qor({"logs", "manager", "--since", "1h30m", "--tail", "all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto t = sb.Qor({"logs", "manager", "manager-api", "--since=2026-02-17T08:00:00-03:00"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(sb.Calls("docker"),
            (std::vector<std::string>{ComposeCall("manager", "logs --tail all --since 1h30m"),
                                      ComposeCall("manager",
                                                  "logs --tail 100 --since 2026-02-17T08:00:00-03:00 "
                                                  "manager-api")}));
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
  EXPECT_EQ(sb.Calls("docker").size(), 2u) << "nothing refused reaches Compose";
}

TEST(E2ELogs, UnknownStackAndComposeFailure) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto r = sb.Qor({"logs", "console"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Erro: stack desconhecida: console\n" + kStackWords);
  EXPECT_TRUE(sb.Calls("docker").empty());

  sb.Answer("s3", "logs", "", 14, "open /opt/qor/etc/docker-compose-s3.yml: no such file or directory\n");
  auto f = sb.Qor({"logs", "s3"});
  EXPECT_EQ(f.exit_code, 1);
  // Compose's message was shown as it came; the error names the exit status.
  EXPECT_EQ(f.err,
            "open /opt/qor/etc/docker-compose-s3.yml: no such file or directory\n"
            "Erro: docker compose logs: exit status 14\n");
}

TEST(E2EStatus, TableForAllStacks) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install({"manager", "worker"});
  sb.UnitActive("manager");
  sb.Answer("manager", "ps",
            "manager-balancer\trunning\thealthy\t0.0.0.0:80->80/tcp, [::]:80->80/tcp, 0.0.0.0:443->443/tcp, [::]:443\n"
            "manager-api\trunning\tstarting\t\n"
            "manager-task\trestarting\t\t\n");
  sb.Answer("worker", "ps", "worker-agent\texited\t\t\n");
  sb.Answer("database", "ps", "", 14, "open /opt/qor/etc/docker-compose-database.yml: no such file or directory\n");
  auto r = sb.Qor({"status"});
  EXPECT_EQ(r.exit_code, 3) << r.err;  // containers down: the table is shown, the exit status says so
  EXPECT_EQ(r.err, "");
  auto golden = base::ReadFile(std::string(QOR_TEST_DATA) + "/status_all.golden");
  ASSERT_TRUE(golden);
  EXPECT_EQ(r.out, *golden);
  auto ps = sb.ComposeCalls();
  ASSERT_EQ(ps.size(), 5u);  // every stack is asked, installed or not
  EXPECT_EQ(sb.Calls("systemctl").size(), 5u);
  EXPECT_EQ(sb.Calls("systemctl")[2], "systemctl is-active --quiet qor-manager.service");
}

TEST(E2EStatus, OneStackByNameOrUnitName) {
  NEED_SANDBOX();
  StackSandbox sb;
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
  sb.Install({"worker"});
  sb.Answer("worker", "ps", "worker-agent\trunning\t\t\tworker-agent\t0\n");
  for (const char* word : {"worker-agent", "worker", "qor-worker", " Worker-Agent "}) {
    SCOPED_TRACE(word);
    sb.ClearCalls();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"start", word}, {"stop", word}, {"restart", word}, {"status", word}, {"logs", word}, {"upgrade", word}}) {
      auto r = sb.Qor(args);
      EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
    for (const auto& c : sb.ComposeCalls()) EXPECT_NE(c.find(" -p qor-worker "), std::string::npos) << c;
  }
}

TEST(E2EStatus, EmptyStackAndUnknownNames) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto r = sb.Qor({"status", "s3"});
  EXPECT_EQ(r.exit_code, 3) << r.err;  // named, and nothing of it runs
  EXPECT_EQ(r.out, "\n=== QOR Object Storage (MinIO/S3) (systemd: inativo) ===\n  Nenhum container encontrado\n\n");
  for (const char* word : {"console", "qor-console", "s4"}) {
    auto u = sb.Qor({"status", word});
    EXPECT_EQ(u.exit_code, 1);
    EXPECT_EQ(u.err, std::string("Erro: stack desconhecida: ") + word + "\n" + kStackWords);
  }
}

}  // namespace
}  // namespace qor::testing
