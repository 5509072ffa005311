#include "wizard/wizard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "base/stacks.hpp"
#include "fakes/fakes.hpp"
#include "fakes/listener.hpp"
#include "ui/prompt.hpp"

namespace qor::wizard {
namespace {

using qor::testing::FakeTerminal;

// Scripted keys as an operator types them on a terminal.
struct Keys {
  std::string s;
  Keys& type(std::string_view text) {  // an answer followed by Enter
    s += text;
    s += "\r";
    return *this;
  }
  Keys& enter() { return type(""); }
  Keys& retype(std::string_view text) {  // clears what is there first
    s += "\x15";
    return type(text);
  }
  // The mode list starts on the mode in use: up (or down) then Enter.
  Keys& local() {
    s += "\033[A\r";
    return *this;
  }
  Keys& external() {
    s += "\033[B\r";
    return *this;
  }
  Keys& yes() { return type("y"); }
  Keys& no() { return type("n"); }
  // After a failed connection test: the three entries of the list.
  Keys& retry() { return enter(); }
  Keys& goOn() {
    s += "\033[B\r";
    return *this;
  }
  Keys& cancel() {
    s += "\033[B\033[B\r";
    return *this;
  }
  Keys& interrupt() {
    s += "\x03";
    return *this;
  }
};

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Ordered appearance of the given texts.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& parts) {
  size_t pos = 0;
  for (const auto& p : parts) {
    auto at = out.find(p, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << p;
    pos = at + p.size();
  }
}

class WizardTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(term.raw_depth, 0) << "terminal mode not restored"; }

  std::string Log() {
    std::lock_guard<std::mutex> l(log_mu_);
    return log_;
  }
  void ExpectNeverLogged(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    EXPECT_FALSE(Has(Log(), secret)) << "secret in the log: " << secret;
  }

  FakeTerminal term{true};
  log::Logger logger{log::Level::Debug, [this](std::string_view line) {
                       std::lock_guard<std::mutex> l(log_mu_);
                       log_ += std::string(line) + "\n";
                     }};
  config::Config cfg = config::NewDefault();

 private:
  std::mutex log_mu_;
  std::string log_;
};

// ---- full flow ----

TEST_F(WizardTest, FullFlowOnDefaults) {
  Keys k;
  k.type("v2.1").enter();                                // platform
  k.type("Acme").retype("acme_x").enter().no();          // tenant: invalid slug first
  k.type("https://172.17.0.1").enter().enter().enter();  // manager
  k.local().local().local();                             // infra manager
  k.enter().enter().enter();                             // worker
  k.local().local();                                     // infra worker
  k.type("8");                                           // alert-report
  k.local();                                             // infra alert-report
  k.yes();                                               // summary
  term.Feed(k.s);

  Wizard w(term, logger, &cfg);
  auto r = w.RunFull();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, &cfg);

  EXPECT_EQ(cfg.Platform.ImageTag, "v2.1");
  EXPECT_EQ(cfg.Platform.VulnDBAPIURL, config::kDefaultVulnDBAPIURL);
  EXPECT_EQ(cfg.Tenant.Slug, "acme_x");
  EXPECT_EQ(cfg.Tenant.AdminUser, "admin");
  EXPECT_EQ(cfg.Tenant.AdminPassword.size(), 16u);
  EXPECT_EQ(cfg.Manager.BalancerURL, "https://172.17.0.1:443");
  EXPECT_EQ(cfg.Manager.NodeURL, "https://172.17.0.1:443");
  EXPECT_EQ(cfg.Worker.ConsoleURL, "https://172.17.0.1:443");
  EXPECT_EQ(cfg.Worker.ConsoleUUIDServer, "");
  EXPECT_EQ(cfg.AlertReport.Threads, 8);
  EXPECT_EQ(cfg.Crypt.Key.size(), 64u);
  const auto& s = cfg.Services;
  for (const auto* svc : {&s.ManagerDB, &s.ManagerRedis, &s.WorkerDB, &s.WorkerRedis, &s.AlertRedis}) {
    EXPECT_EQ(svc->Mode, "local");
    EXPECT_EQ(svc->Password.size(), 24u);
  }
  EXPECT_EQ(s.ManagerMinio.SecretKey.size(), 24u);
  EXPECT_EQ(s.ManagerDB.Host, "manager-db");

  std::string out = term.Out();
  ExpectInOrder(
      out, {"\n=== QOR — Wizard de Instalacao ===\n",
            "\n--- Passo 1/9: Versao/Imagem ---\n\n",
            "\n--- Passo 2/9: Tenant (Multi-tenant) ---\n\n",
            "O Tenant identifica o cliente/organizacao no sistema multi-tenant.\n",
            "nome deve conter apenas letras minusculas, numeros e underline (ex: acme_x)",
            "\n  Nome/Slug:   acme_x\n  Schema:      tenant_acme_x\n  Dominio:     acme_x.qor.localhost\n",
            "\n  Senha do administrador gerada: sera exibida ao final da instalacao.\n",
            "Deseja definir outra senha manualmente",
            "\n--- Passo 3/9: Manager ---\n\n",
            "  ⚠ URL ajustada para casar com a porta HTTPS exposta: https://172.17.0.1 -> "
            "https://172.17.0.1:443\n",
            "\n--- Passo 4/9: Infra Manager ---\n\n",
            "  Senha gerada automaticamente para PostgreSQL (Manager)\n",
            "  Senha gerada automaticamente para Redis (Manager)\n",
            "  Chave secreta do MinIO gerada automaticamente\n",
            "\n--- Passo 5/9: Worker ---\n\n",
            "  \033[33m⚠\033[0m UUID do servidor sera obtido automaticamente apos o manager iniciar.\n"
            "    Se estiver instalando apenas o worker, informe manualmente.\n",
            "\n--- Passo 6/9: Infra Worker ---\n\n",
            "\n--- Passo 7/9: Alert-Report ---\n\n",
            "\n--- Passo 8/9: Infra Alert-Report ---\n\n",
            "\n--- Passo 9/9: Chave de Criptografia ---\n\n",
            "Chave de criptografia gerada.\n",
            "\n--- Resumo da Configuracao ---\n",
            "\n  --- Plataforma ---\n  Imagem Tag:       v2.1\n",
            "\n  --- Tenant ---\n  Slug:             acme_x\n  Schema:           tenant_acme_x\n"
            "  Dominio:          acme_x.qor.localhost\n  Admin:            admin\n"
            "  Senha:            ********\n",
            "\n  --- Manager ---\n  URL:              https://172.17.0.1:443\n"
            "  Portas:           80 (HTTP), 443 (HTTPS)\n  Threads:          5\n"
            "  DB:               local (manager-db:5432)\n  Redis:            local (manager-redis:6379)\n"
            "  MinIO:            local (http://manager-minio:9000)\n",
            "\n  --- Worker ---\n  Manager URL:      https://172.17.0.1:443\n  Work Threads:     5\n"
            "  Self Threads:     3\n  DB:               local (worker-agent-db:5432)\n"
            "  Redis:            local (worker-agent-redis:6379)\n",
            "\n  --- Alert-Report ---\n  Threads:          8\n  Redis:            local (alert-report-redis:6379)\n",
            "\n  --- Seguranca ---\n  Crypt Key:        ********\n",
            "Confirma a configuracao acima \033[2m[S/n]"});
  // No secret reaches the screen, not even in part: the generated ones are
  // left for the install's end.
  for (const auto* svc : {&s.ManagerDB, &s.ManagerRedis, &s.WorkerDB, &s.WorkerRedis, &s.AlertRedis})
    EXPECT_FALSE(Has(out, svc->Password));
  EXPECT_FALSE(Has(out, s.ManagerMinio.SecretKey));
  EXPECT_FALSE(Has(out, cfg.Tenant.AdminPassword));
  EXPECT_FALSE(Has(out, cfg.Crypt.Key.substr(0, 8)));
  EXPECT_FALSE(Has(out, cfg.Crypt.Key.substr(56)));
  EXPECT_EQ(w.Generated(), (std::set<std::string>{"crypt.key", "services.alert_redis.password",
                                                  "services.manager_db.password", "services.manager_minio.secret_key",
                                                  "services.manager_redis.password", "services.worker_db.password",
                                                  "services.worker_redis.password", "tenant.admin_password"}));
  // Nor any secret the log.
  for (const auto* svc : {&s.ManagerDB, &s.ManagerRedis, &s.WorkerDB, &s.WorkerRedis, &s.AlertRedis})
    ExpectNeverLogged(svc->Password);
  ExpectNeverLogged(s.ManagerMinio.SecretKey);
  ExpectNeverLogged(cfg.Tenant.AdminPassword);
  ExpectNeverLogged(cfg.Crypt.Key.substr(0, 8));
  EXPECT_TRUE(Has(Log(), "configuracao confirmada"));
}

TEST_F(WizardTest, FullFlowWithNullConfigUsesDefaults) {
  Keys k;
  k.enter().enter().type("acme").enter().no().type("https://m.example:443").enter().enter().enter();
  k.local().local().local().enter().enter().enter().local().local().enter().local().yes();
  term.Feed(k.s);
  Wizard w = New(term, logger, nullptr);
  auto r = w.RunFull();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Platform.ImageTag, "stable");
  EXPECT_EQ((*r)->Manager.BalancerURL, "https://m.example:443");
  EXPECT_FALSE(Has(term.Out(), "URL ajustada")) << "a URL already on the port is not adjusted";
  EXPECT_EQ((*r)->Version, "1.0");
}

TEST_F(WizardTest, FullFlowDeclinedSummary) {
  Keys k;
  k.enter().enter().type("acme").enter().no().type("https://m:443").enter().enter().enter();
  k.local().local().local().enter().enter().enter().local().local().enter().local().no();
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunFull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuracao cancelada pelo usuario");
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  EXPECT_TRUE(Has(Log(), "configuracao recusada"));
}

TEST_F(WizardTest, FullFlowStepFailureIsWrappedWithTheTitle) {
  Keys k;
  k.enter().enter().type("acme").enter().no().type("https://m:443").interrupt();
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunFull();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "passo Manager: ^C");
  EXPECT_TRUE(r.error().Is(ui::ErrInterrupt()));
  EXPECT_EQ(cfg.Tenant.Slug, "acme") << "answers accepted before the failure stay";
  EXPECT_FALSE(Has(term.Out(), "Passo 4/9"));
}

// A refused password is asked again with the reason; a typed one is asked
// twice, and two that differ are asked for again; the step goes on.
TEST_F(WizardTest, ManualAdminPassword) {
  Keys k;
  k.type("acme").enter().yes().type("1234567").retype("longenough1");
  k.type("longenough2");                      // the repetition differs
  k.type("longenough1").type("longenough1");  // both again
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  ASSERT_TRUE(w.stepTenant());
  const std::string out = term.Out();
  EXPECT_TRUE(Has(out, "senha deve ter pelo menos 8 caracteres"));
  EXPECT_EQ(Count(out, "as senhas nao conferem; digite de novo"), 1);
  EXPECT_EQ(Count(out, "Senha do administrador (min 8 caracteres) (repita)"), 2);
  EXPECT_EQ(cfg.Tenant.Slug, "acme");
  EXPECT_EQ(cfg.Tenant.AdminPassword, "longenough1");
  EXPECT_FALSE(Has(out, "longenough")) << "typed password echoed";
  EXPECT_TRUE(w.Generated().empty()) << "a typed password is not shown at the end";
  ExpectNeverLogged("longenough1");
}

TEST_F(WizardTest, TenantKeepsAnExistingAdminPasswordWithoutShowingIt) {
  cfg.Tenant.AdminPassword = "kept-Password-1";
  term.Feed(Keys().type("acme").enter().no().s);
  Wizard w(term, logger, &cfg);
  ASSERT_TRUE(w.stepTenant());
  EXPECT_EQ(cfg.Tenant.AdminPassword, "kept-Password-1");
  EXPECT_TRUE(Has(term.Out(), "\n  Senha do administrador existente mantida.\n"));
  EXPECT_FALSE(Has(term.Out(), "kept-Password-1"));
  EXPECT_FALSE(Has(term.Out(), "gerada"));
  EXPECT_TRUE(w.Generated().empty());
}

TEST_F(WizardTest, WorkerReasksASetUUIDWithItsValidator) {
  cfg.Worker.ConsoleUUIDServer = "123e4567-e89b-12d3-a456-426614174000";
  cfg.Manager.HTTPSPort = 8443;
  Keys k;
  k.type("https://mgr.example/api").type("not-a-uuid").retype("ABCDEF01-2345-6789-ABCD-EF0123456789").enter().enter();
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  ASSERT_TRUE(w.stepWorker());
  EXPECT_EQ(cfg.Worker.ConsoleUUIDServer, "ABCDEF01-2345-6789-ABCD-EF0123456789");
  EXPECT_EQ(cfg.Worker.ConsoleURL, "https://mgr.example:8443/api");
  std::string out = term.Out();
  EXPECT_TRUE(Has(out, "formato UUID invalido (esperado: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"));
  EXPECT_TRUE(Has(out,
                  "  ⚠ URL ajustada para casar com a porta HTTPS exposta: https://mgr.example/api -> "
                  "https://mgr.example:8443/api\n"));
  EXPECT_FALSE(Has(out, "UUID do servidor sera obtido"));
}

TEST_F(WizardTest, CryptKeyKeepOrReplace) {
  const std::string old = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  cfg.Crypt.Key = old;
  // Enter keeps the key; "n" then Enter on the warning keeps it too; Ctrl-C
  // ends the step with the key kept.
  term.Feed(Keys().enter().type("n").enter().interrupt().s);
  Wizard w(term, logger, &cfg);
  ASSERT_TRUE(w.stepCryptKey());
  ASSERT_TRUE(w.stepCryptKey());
  EXPECT_FALSE(w.stepCryptKey());
  EXPECT_EQ(cfg.Crypt.Key, old);
  const std::string out = term.Out();
  EXPECT_TRUE(Has(out, "Chave de criptografia existente: ********\n"));
  EXPECT_TRUE(Has(out, "Manter chave existente \033[2m[S/n]"));
  EXPECT_TRUE(Has(out, "ficarao ilegiveis \033[2m[s/N]"));
  EXPECT_FALSE(Has(out, "gerada"));
  EXPECT_FALSE(Has(out, "01234567")) << "part of the key on the screen";
  EXPECT_FALSE(Has(out, "89abcdef")) << "part of the key on the screen";

  // Only a "no" to keeping it and a "yes" to the warning replace it.
  term.Feed(Keys().type("n").type("sim").s);
  ASSERT_TRUE(w.stepCryptKey());
  EXPECT_NE(cfg.Crypt.Key, old);
  EXPECT_EQ(cfg.Crypt.Key.size(), 64u);
  EXPECT_TRUE(Has(term.Out(), "Chave de criptografia gerada.\n"));
  EXPECT_FALSE(Has(term.Out(), cfg.Crypt.Key.substr(0, 8)));
  EXPECT_EQ(w.Generated(), std::set<std::string>{"crypt.key"});
}

// Typed, kept or generated: a secret in the summary is masked whole.
TEST_F(WizardTest, SummaryMasksSecretsEntirely) {
  cfg.Tenant.Slug = "acme";
  cfg.Tenant.AdminPassword = "S3nhaF0rte!";
  for (const std::string key : {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "short"}) {
    cfg.Crypt.Key = key;
    FakeTerminal t(true);
    Wizard w(t, logger, &cfg);
    w.printSummary();
    EXPECT_TRUE(Has(t.Out(), "  Senha:            ********\n"));
    EXPECT_TRUE(Has(t.Out(), "  Crypt Key:        ********\n"));
    EXPECT_FALSE(Has(t.Out(), "S3nhaF0rte!"));
    EXPECT_FALSE(Has(t.Out(), key.substr(0, 4)));
    EXPECT_FALSE(Has(t.Out(), key.substr(key.size() - 4)));
  }
}

// ---- per-stack flows ----

TEST_F(WizardTest, DatabaseStackOnDefaults) {
  term.Feed(Keys().enter().enter().yes().s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunForStack("database");
  ASSERT_TRUE(r) << r.error().message();
  const auto& s = cfg.Services;
  EXPECT_EQ(s.ManagerDB.Mode, "local");
  EXPECT_EQ(s.ManagerRedis.Mode, "local");
  ASSERT_EQ(s.ManagerDB.Password.size(), 24u);
  ASSERT_EQ(s.ManagerRedis.Password.size(), 24u);
  EXPECT_EQ(cfg.Crypt.Key.size(), 64u);
  std::string out = term.Out();
  ExpectInOrder(
      out, {"\n=== QOR — Configuracao do Stack database ===\n\n", "\n--- Versao/Imagem ---\n", "Tag da imagem Docker",
            "\n--- Database (PostgreSQL + Redis) ---\n", "Configurando credenciais para o banco de dados standalone.\n",
            "  Senha PostgreSQL gerada.\n", "  Senha Redis gerada.\n", "Chave de criptografia gerada.\n",
            "\n--- Resumo ---\n", "\n  --- Plataforma ---\n", "\n  --- Worker ---\n", "\n  --- Alert-Report ---\n",
            "\n  --- Seguranca ---\n", "Confirma a configuracao acima"});
  EXPECT_FALSE(Has(out, "--- Tenant"));
  EXPECT_FALSE(Has(out, "--- Manager ---"));
  EXPECT_FALSE(Has(out, "Digite o nome da empresa"));
  EXPECT_FALSE(Has(out, s.ManagerDB.Password));
  EXPECT_FALSE(Has(out, s.ManagerRedis.Password));
  ExpectNeverLogged(s.ManagerDB.Password);
  ExpectNeverLogged(s.ManagerRedis.Password);

  // Run again: existing passwords are kept, the tag is no longer the default.
  cfg.Platform.ImageTag = "v9";
  term.Feed(Keys().yes().s);
  auto again = w.RunForStack("database");
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(term.Out(), "Tag da imagem Docker"), 1);
  EXPECT_TRUE(Has(term.Out(), "  Senha PostgreSQL existente mantida.\n  Senha Redis existente mantida.\n"));
}

TEST_F(WizardTest, S3StackNeverShowsTheSecretKey) {
  term.Feed(Keys().enter().enter().yes().s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunForStack("s3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(cfg.Services.ManagerMinio.Mode, "local");
  ASSERT_EQ(cfg.Services.ManagerMinio.SecretKey.size(), 24u);
  std::string out = term.Out();
  ExpectInOrder(out, {"\n--- S3 Storage (MinIO) ---\n", "Configurando credenciais para o MinIO standalone.\n",
                      "  Chave secreta MinIO gerada.\n", "Chave de criptografia gerada.\n", "\n--- Resumo ---\n"});
  EXPECT_FALSE(Has(out, cfg.Services.ManagerMinio.SecretKey));
  EXPECT_FALSE(Has(out, "Digite o nome da empresa"));
  EXPECT_FALSE(Has(out, "Nome do bucket"));
  EXPECT_FALSE(Has(out, "Threads do manager"));
  ExpectNeverLogged(cfg.Services.ManagerMinio.SecretKey);
}

TEST_F(WizardTest, ManagerThenWorkerAskSharedQuestionsOnce) {
  Wizard w(term, logger, &cfg);
  Keys m;
  m.type("v3").enter();                                          // platform
  m.type("acme").enter().no();                                   // tenant
  m.type("https://10.0.0.2:8443").enter().enter().type("8443");  // manager
  m.local().local().local();                                     // infra manager
  m.yes();
  term.Feed(m.s);
  auto r1 = w.RunForStack("manager");
  ASSERT_TRUE(r1) << r1.error().message();
  std::string first = term.Out();
  EXPECT_TRUE(Has(first, "\n--- Tenant (Multi-tenant) ---\n"));
  EXPECT_TRUE(Has(first, "Chave de criptografia gerada"));
  EXPECT_FALSE(Has(first, "URL ajustada"));
  std::string key = cfg.Crypt.Key;

  Keys k;
  k.enter().enter().enter();  // worker URL (from the manager), threads
  k.local().local();          // infra worker
  k.yes();
  term.Feed(k.s);
  auto r2 = w.RunForStack("worker");
  ASSERT_TRUE(r2) << r2.error().message();
  std::string second = term.Out().substr(first.size());
  EXPECT_TRUE(Has(second, "\n=== QOR — Configuracao do Stack worker ===\n\n"));
  EXPECT_FALSE(Has(second, "Tag da imagem Docker"));
  EXPECT_FALSE(Has(second, "Digite o nome da empresa"));
  EXPECT_FALSE(Has(second, "Chave de criptografia"));
  EXPECT_TRUE(Has(second, "\n--- Resumo ---\n"));
  EXPECT_TRUE(Has(second, "Confirma a configuracao acima"));
  EXPECT_EQ(cfg.Crypt.Key, key);
  EXPECT_EQ(cfg.Worker.ConsoleURL, "https://10.0.0.2:8443");
  EXPECT_EQ(cfg.Services.WorkerDB.Password.size(), 24u);
  EXPECT_EQ(cfg.Tenant.Slug, "acme");
}

TEST_F(WizardTest, AlertReportStack) {
  cfg.Platform.ImageTag = "v1";
  term.Feed(Keys().type("12").local().yes().s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunForStack("alert-report");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(cfg.AlertReport.Threads, 12);
  EXPECT_EQ(cfg.Services.AlertRedis.Password.size(), 24u);
  EXPECT_TRUE(Has(term.Out(), "Redis (Alert-Report) — modo de infraestrutura"));
  EXPECT_FALSE(Has(term.Out(), "Versao/Imagem"));
}

TEST_F(WizardTest, UnknownStackAsksNothing) {
  Wizard w(term, logger, &cfg);
  auto r = w.RunForStack("Manager");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stack desconhecida: Manager");
  EXPECT_EQ(term.Out(), "");
  EXPECT_EQ(term.raw_entered, 0);
}

TEST_F(WizardTest, DeclinedStackSummary) {
  term.Feed(Keys().enter().enter().no().s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunForStack("s3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  EXPECT_EQ(r.error().message(), "configuracao cancelada pelo usuario");
}

TEST_F(WizardTest, PerStackStepErrorsAreNotWrapped) {
  term.Feed(Keys().enter().interrupt().s);
  Wizard w(term, logger, &cfg);
  auto r = w.RunForStack("database");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "^C");
}

TEST_F(WizardTest, FailingRandomSourceEndsTheStep) {
  Wizard w(term, logger, &cfg);
  w.SetRandomSource([](std::span<uint8_t>) -> Status { return Fail(Error("entropia indisponivel")); });
  auto st = w.stepInfraDatabase();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gerando senha: entropia indisponivel");
  cfg.Platform.ImageTag = "v1";
  term.Feed(Keys().s);
  auto r = w.RunForStack("s3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gerando senha: entropia indisponivel");
}

// ---- infrastructure dialogues ----

using Listener = qor::testing::TcpListener;

int ClosedPort() { return Listener().port(); }

TEST_F(WizardTest, LocalModeKeepsAnExistingPasswordAndExternalValues) {
  cfg.Services.WorkerRedis.Mode = "external";
  cfg.Services.WorkerRedis.Host = "redis.example";
  cfg.Services.WorkerRedis.Port = 6380;
  cfg.Services.WorkerRedis.Password = "already-set-pw";
  term.Feed(Keys().local().s);
  Wizard w(term, logger, &cfg);
  ASSERT_TRUE(w.promptInfraService("Redis (Worker)", cfg.Services.WorkerRedis, false));
  EXPECT_EQ(cfg.Services.WorkerRedis.Mode, "local");
  EXPECT_EQ(cfg.Services.WorkerRedis.Host, "redis.example");
  EXPECT_EQ(cfg.Services.WorkerRedis.Port, 6380);
  EXPECT_EQ(cfg.Services.WorkerRedis.Password, "already-set-pw");
  EXPECT_FALSE(Has(term.Out(), "Senha gerada"));
}

TEST_F(WizardTest, ExternalDatabaseThatAnswers) {
  Listener l;
  Keys k;
  k.external()
      .type("127.0.0.1")
      .retype(std::to_string(l.port()))
      .retype("appdb")
      .retype("app")
      .type("db-secret-1")
      .type("db-secret-1");
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto st = w.promptInfraService("PostgreSQL (Worker)", cfg.Services.WorkerDB, true);
  ASSERT_TRUE(st) << st.error().message();
  const auto& db = cfg.Services.WorkerDB;
  EXPECT_EQ(db.Mode, "external");
  EXPECT_EQ(db.Host, "127.0.0.1");
  EXPECT_EQ(db.Port, l.port());
  EXPECT_EQ(db.Name, "appdb");
  EXPECT_EQ(db.User, "app");
  EXPECT_EQ(db.Password, "db-secret-1");
  std::string out = term.Out();
  ExpectInOrder(
      out, {"PostgreSQL (Worker) — Host", "PostgreSQL (Worker) — Porta", "PostgreSQL (Worker) — Nome do banco",
            "PostgreSQL (Worker) — Usuario", "PostgreSQL (Worker) — Senha",
            fmt::format("\033[32m✓\033[0m Testando conexao com PostgreSQL (Worker) em 127.0.0.1:{}...\n", l.port())});
  EXPECT_FALSE(Has(out, "db-secret-1"));
  EXPECT_FALSE(Has(out, "Erro:"));
}

TEST_F(WizardTest, ExternalConnectionFailsRetryThenCancel) {
  int port = ClosedPort();
  Keys k;
  k.external().type("127.0.0.1").retype(std::to_string(port)).type("redis-pw").type("redis-pw");
  k.retry();                  // try again
  k.enter().enter().enter();  // same values, password kept as default
  k.cancel();                 // give up
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto st = w.promptInfraService("Redis (Alert-Report)", cfg.Services.AlertRedis, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "conexao com Redis (Alert-Report) falhou e usuario cancelou");
  const auto& r = cfg.Services.AlertRedis;
  EXPECT_EQ(r.Mode, "external");
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Port, port);
  EXPECT_EQ(r.Password, "redis-pw");
  std::string out = term.Out();
  std::string failed =
      fmt::format("\033[31m✗\033[0m Testando conexao com Redis (Alert-Report) em 127.0.0.1:{}...\n", port);
  std::string error =
      fmt::format("\n  \033[31mErro:\033[0m conexao falhou em 127.0.0.1:{}: connect: connection refused\n\n", port);
  EXPECT_EQ(Count(out, failed), 2);
  EXPECT_EQ(Count(out, error), 2);
  EXPECT_EQ(Count(out, "O que deseja fazer?"), 2);
  EXPECT_FALSE(Has(out, "Nome do banco"));
  EXPECT_FALSE(Has(out, "redis-pw"));
  ExpectNeverLogged("redis-pw");
  EXPECT_TRUE(Has(Log(), "teste de conexao falhou"));
}

TEST_F(WizardTest, ExternalHostThatDoesNotAnswer) {
  qor::testing::SilentPort l;
  ASSERT_TRUE(l.ok());

  term.Feed(Keys().external().type("127.0.0.1").retype(std::to_string(l.port())).type("pw").type("pw").cancel().s);
  Wizard w(term, logger, &cfg);
  w.SetConnectLimit(std::chrono::milliseconds(200));
  auto st = w.promptInfraService("Redis (Manager)", cfg.Services.ManagerRedis, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "conexao com Redis (Manager) falhou e usuario cancelou");
  EXPECT_TRUE(Has(term.Out(), fmt::format("conexao falhou em 127.0.0.1:{}: i/o timeout\n\n", l.port())));
}

TEST_F(WizardTest, ExternalMinIORetryThenSuccess) {
  int closed = ClosedPort();
  Listener l;
  Keys k;
  k.external();
  k.retype("http://127.0.0.1:9000").retype("access").type("minio-secret-1").type("minio-secret-1").enter().enter();
  k.retype("127.0.0.1").retype(std::to_string(closed));
  k.retry();
  k.enter().enter().enter().retype("bucket-2").enter().enter().retype(std::to_string(l.port()));
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto st = w.promptInfraMinIO();
  ASSERT_TRUE(st) << st.error().message();
  const auto& m = cfg.Services.ManagerMinio;
  EXPECT_EQ(m.Mode, "external");
  EXPECT_EQ(m.Endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(m.AccessKey, "access");
  EXPECT_EQ(m.SecretKey, "minio-secret-1");
  EXPECT_EQ(m.Bucket, "bucket-2");
  EXPECT_EQ(m.Region, "us-east-1");
  EXPECT_EQ(m.Port, l.port());
  std::string out = term.Out();
  ExpectInOrder(out, {"MinIO/S3 (Manager) — modo de infraestrutura", "Endpoint S3 (ex: http://", ":9000)", "Access Key",
                      "Secret Key", "Nome do bucket", "Regiao", "Host (para env vars)", "Porta",
                      fmt::format("\033[31m✗\033[0m Testando conexao com MinIO em 127.0.0.1:{}...\n", closed),
                      "Tentar novamente com outros valores",
                      fmt::format("\033[32m✓\033[0m Testando conexao com MinIO em 127.0.0.1:{}...\n", l.port())});
  EXPECT_FALSE(Has(out, "minio-secret-1"));
}

TEST_F(WizardTest, ExternalMinIOCancel) {
  int closed = ClosedPort();
  Keys k;
  k.external()
      .enter()
      .enter()
      .type("minio-secret-1")
      .type("minio-secret-1")
      .enter()
      .enter()
      .retype("127.0.0.1")
      .retype(std::to_string(closed));
  k.cancel();
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto st = w.promptInfraMinIO();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "conexao com MinIO falhou e usuario cancelou");
}

TEST_F(WizardTest, ExternalServiceCanGoOnWithoutTheTest) {
  int port = ClosedPort();
  Keys k;
  k.external().type("db.internal").retype(std::to_string(port)).type("qor").type("qor").type("db-pw").type("db-pw");
  k.goOn();
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  auto st = w.promptInfraService("PostgreSQL (Worker)", cfg.Services.WorkerDB, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(cfg.Services.WorkerDB.Mode, "external");
  EXPECT_EQ(cfg.Services.WorkerDB.Host, "db.internal");
  EXPECT_EQ(cfg.Services.WorkerDB.Port, port);
  EXPECT_TRUE(Has(term.Out(), "PostgreSQL (Worker) configurado sem teste de conexao."));
  EXPECT_TRUE(Has(Log(), "continuando sem teste de conexao"));
}

// Live checks that catch a typo before Enter: a port with a letter, a URL
// scheme that is not http(s), blanks in an image tag.
TEST_F(WizardTest, TyposAreRefusedWhileTyping) {
  Keys k;
  k.type("v2 1").retype("v2.1").type("htps://vulndb.example").retype("https://vulndb.example");
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  ASSERT_TRUE(w.stepPlatform());
  EXPECT_EQ(cfg.Platform.ImageTag, "v2.1");
  EXPECT_EQ(cfg.Platform.VulnDBAPIURL, "https://vulndb.example");
  EXPECT_TRUE(Has(term.Out(), "tag da imagem nao pode conter espacos ou quebras de linha"));
  EXPECT_TRUE(Has(term.Out(), "protocolo 'htps' invalido: use http:// ou https://"));

  term.Feed(Keys().type("https://172.17.0.1").enter().type("8O").retype("80").enter().s);
  ASSERT_TRUE(w.stepManager());
  EXPECT_EQ(cfg.Manager.HTTPPort, 80);
  EXPECT_TRUE(Has(term.Out(), "valor deve ser um numero inteiro"));
}

// A full re-run over an installed configuration answered with Enter (and a
// yes to the summary) changes nothing: no secret, no mode, no value.
TEST_F(WizardTest, FullReRunAnsweredWithEnterKeepsEverything) {
  cfg.Platform.ImageTag = "2.3";
  cfg.Tenant.Slug = "acme";
  cfg.Tenant.AdminUser = "boss";
  cfg.Tenant.AdminPassword = "Adm1nPassw0rd";
  cfg.Manager.BalancerURL = cfg.Manager.NodeURL = "https://172.17.0.1:443";
  cfg.Worker.ConsoleURL = "https://172.17.0.1:443";
  cfg.Worker.ConsoleUUIDServer = "123e4567-e89b-12d3-a456-426614174000";
  cfg.Crypt.Key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto& s = cfg.Services;
  s.ManagerDB.Password = "mdb-Secret";
  s.ManagerRedis.Password = "mredis-Secret";
  s.ManagerMinio.SecretKey = "minio-Secret";
  s.WorkerDB.Password = "wdb-Secret";
  s.WorkerRedis.Password = "wredis-Secret";
  s.AlertRedis.Password = "aredis-Secret";
  // One service runs on an external server (that does not answer here):
  // Enter keeps it external and keeps its values.
  s.WorkerRedis.Mode = config::kModeExternal;
  s.WorkerRedis.Host = "127.0.0.1";
  s.WorkerRedis.Port = ClosedPort();
  const config::Config before = cfg;

  Keys k;
  for (int i = 0; i < 2 + 3 + 4 + 3 + 4 + 1; ++i) k.enter();  // up to the worker's database
  k.enter().enter().enter().enter();                          // its Redis: mode, host, port, password
  k.goOn();                                                   // it does not answer here
  for (int i = 0; i < 1 + 1 + 1; ++i) k.enter();              // alert-report, its Redis, crypt key
  k.type("s");
  term.Feed(k.s);
  Wizard w(term, logger, &cfg);
  w.SetRandomSource([](std::span<uint8_t>) -> Status { return Fail(Error("no new secret may be drawn")); });
  auto r = w.RunFull();
  ASSERT_TRUE(r) << r.error().message() << "\n" << term.Out();
  EXPECT_EQ(cfg, before);
  EXPECT_TRUE(Has(term.Out(), "Chave de criptografia existente mantida."));
}

TEST_F(WizardTest, PipedAnswersDriveAStack) {
  // Standard input not a terminal: plain lines, the list takes numbers.
  FakeTerminal piped(false);
  piped.Feed("7\n2\n127.0.0.1\n" + std::to_string(ClosedPort()) + "\nsecret-pw\nsecret-pw\n3\n");
  cfg.Platform.ImageTag = "v1";
  Wizard w(piped, logger, &cfg);
  auto r = w.RunForStack("alert-report");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conexao com Redis (Alert-Report) falhou e usuario cancelou");
  EXPECT_EQ(cfg.AlertReport.Threads, 7);
  EXPECT_EQ(cfg.Services.AlertRedis.Mode, "external");
  EXPECT_EQ(piped.raw_entered, 0);
  EXPECT_FALSE(Has(piped.Out(), "secret-pw"));
}

// ---- the stack table ----

// Every catalogue stack has exactly one row of steps, and only those.
TEST(StackSteps, OneRowPerCatalogueStack) {
  std::vector<std::string_view> want;
  for (const auto& e : base::Stacks().All()) want.push_back(e.Stack);
  EXPECT_EQ(StackStepNames(), want);
}

}  // namespace
}  // namespace qor::wizard
