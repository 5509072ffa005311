// `install` answered at a real pseudo-terminal: the component list, the
// wizard's infrastructure choice, a masked password and the confirmation.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "host_fixture.hpp"
#include "pty_session.hpp"

namespace qor::testing {
namespace {

class PtyInstall : public InstallSandboxTest {
 protected:
  // `install <component>` at a terminal, the host checks left out.
  std::vector<std::string> Install(const std::string& component) const {
    std::vector<std::string> args = {"--skip-prereqs", "install"};
    if (!component.empty()) args.push_back(component);
    args.push_back("--skip-checks");
    return sb_.CommandLine(args);
  }
};

// What `install manager` asks on a fresh host, answered with the defaults but
// for the tenant and the manager URL, every service local. `own_password`
// holds the turns that type an administrator password (none: the generated
// one is kept); `confirm` answers the summary.
std::vector<Step> ManagerQuestions(const std::vector<Step>& own_password, const std::string& confirm) {
  std::vector<Step> q = {Ask("Tag da imagem Docker"),
                         Ask("URL da API VulnDB"),
                         Ask("Digite o nome da empresa", "acme"),
                         Ask("Usuario administrador do tenant"),
                         Shown("Senha do administrador gerada: sera exibida ao final da instalacao."),
                         Ask("Deseja definir outra senha manualmente", own_password.empty() ? "" : "sim")};
  q.insert(q.end(), own_password.begin(), own_password.end());
  q.insert(q.end(), {Ask("URL do manager", "https://172.17.0.1:443"), Ask("Threads do manager"), Ask("Porta HTTP"),
                     Ask("Porta HTTPS"), Choose("PostgreSQL (Manager) — modo"), Choose("Redis (Manager) — modo"),
                     Choose("MinIO/S3 (Manager) — modo"), Ask("Confirma a configuracao acima", confirm)});
  return q;
}

// What `install alert-report` asks from the image tag on: the tag `tag`, the
// default VulnDB URL and threads, then Redis: local when `external_redis` is
// empty, otherwise external with those turns; `confirm` answers the summary.
std::vector<Step> AlertReportQuestions(const std::string& tag, const std::vector<Step>& external_redis,
                                       const std::string& confirm) {
  std::vector<Step> q = {Ask("Tag da imagem Docker", tag), Ask("URL da API VulnDB"), Ask("Threads do alert-report"),
                         Choose("Redis (Alert-Report) — modo de infraestrutura", external_redis.empty() ? 0 : 1)};
  q.insert(q.end(), external_redis.begin(), external_redis.end());
  q.push_back(Ask("Confirma a configuracao acima", confirm));
  return q;
}

TEST_F(PtyInstall, AlertReportWithExternalRedis) {
  TcpListener redis;  // a Redis that accepts connections

  PtySession s(Install(""));
  ASSERT_TRUE(s.started());
  std::vector<Step> steps = AlertReportQuestions(
      "v7",
      {Ask("Redis (Alert-Report) — Host", "127.0.0.1"),
       Ask("Redis (Alert-Report) — Porta", kEraseLine + std::to_string(redis.port())),
       Ask("Redis (Alert-Report) — Senha", "redis-pw-77"), Ask("Redis (Alert-Report) — Senha (repita)", "redis-pw-77"),
       Shown(
           fmt::format("\033[32m✓\033[0m Testando conexao com Redis (Alert-Report) em 127.0.0.1:{}...", redis.port()))},
      "y");
  steps.insert(steps.begin(), Choose("Qual componente deseja instalar?", 3));  // the fourth: Alert-Report
  ASSERT_TRUE(s.Answer(steps));
  int code = s.Finish();
  EXPECT_EQ(code, 0) << s.out();
  EXPECT_EQ(s.LocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "terminal left raw";

  const std::string& out = s.out();
  EXPECT_EQ(out.find("redis-pw-77"), std::string::npos) << "password on the screen";
  EXPECT_NE(out.find("\033[32m✔\033[0m Alert-Report"), std::string::npos);
  EXPECT_NE(out.find("\033[32m✔\033[0m Externo (fornecer dados de conexao)"), std::string::npos);
  std::string cfg = sb_.ReadHostFile(kInstalledConfig);
  EXPECT_NE(cfg.find("image_tag: v7"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("redis-pw-77"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(fmt::format("port: {}", redis.port())), std::string::npos) << cfg;
}

// A password refused on Enter is asked again with the reason, a typed one is
// asked twice (and again when the two differ); every answer given before it
// stays, the install goes through, and the password never reaches the screen.
TEST_F(PtyInstall, ShortPasswordIsAskedAgain) {
  PtySession s(Install("manager"));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Answer(ManagerQuestions(
      {Ask("Senha do administrador (min 8 caracteres)", "curta"),
       Ask("senha deve ter pelo menos 8 caracteres", std::string(kEraseLine) + "Bem-Longa-77"),
       Ask("(repita)", "Bem-Longa-78"), Shown("as senhas nao conferem; digite de novo"),
       Ask("Senha do administrador (min 8 caracteres)", "Bem-Longa-77"), Ask("(repita)", "Bem-Longa-77")},
      "s")));
  int code = s.Finish();
  EXPECT_EQ(code, 0) << s.out();
  std::string cfg = sb_.ReadHostFile(kInstalledConfig);
  EXPECT_NE(cfg.find("admin_password: Bem-Longa-77"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("slug: acme"), std::string::npos) << cfg;
  const std::string& out = s.out();
  EXPECT_EQ(out.find("Bem-Longa"), std::string::npos) << "typed password on the screen";
  EXPECT_NE(out.find("Senha:            ********"), std::string::npos) << out;
  EXPECT_EQ(out.find("exibida somente agora"), std::string::npos) << "a typed password is not shown at the end";
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml.draft")) << "a finished install leaves no draft";
}

// The value of a second-level field (`    key: `) of the configuration's YAML, or empty.
std::string YamlValue(const std::string& yaml, const std::string& key) {
  const std::string field = "\n    " + key + ": ";
  auto at = yaml.find(field);
  if (at == std::string::npos) return "";
  at += field.size();
  return yaml.substr(at, yaml.find('\n', at) - at);
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// The generated administrator's password is shown once, at the end, with
// where it is stored; the generated crypt key and database passwords never,
// not even in part.
TEST_F(PtyInstall, GeneratedSecretsAreShownOnceAtTheEnd) {
  PtySession s(Install("manager"));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Answer(ManagerQuestions({}, "")));  // everything was answered: Enter confirms
  int code = s.Finish();
  ASSERT_EQ(code, 0) << s.out();

  const std::string cfg = sb_.ReadHostFile(kInstalledConfig);
  const std::string admin = YamlValue(cfg, "admin_password");
  const std::string key = YamlValue(cfg, "key");
  ASSERT_EQ(admin.size(), 16u) << cfg;
  ASSERT_EQ(key.size(), 64u) << cfg;
  const std::string& out = s.out();
  EXPECT_EQ(Count(out, admin), 1u) << out;
  // One block at the end: the browser's address (the tenant's name on the
  // HTTPS port, not the containers' URL), the user, the password and where
  // to read it again.
  const auto block = out.find("── Acesso ao console ──");
  ASSERT_NE(block, std::string::npos) << out;
  EXPECT_GT(block, out.find("Instalacao concluida com sucesso!")) << "shown at the end";
  const std::string tail = base::StripTerminalCodes(out.substr(block));
  EXPECT_NE(tail.find("  Endereco: https://acme.qor.localhost/console\r\n"
                      "  Usuario:  admin\r\n"
                      "  Senha:    " +
                      admin + "\r\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("Para le-la depois: qorctl config get tenant.admin_password --show-secret"), std::string::npos)
      << tail;
  EXPECT_EQ(out.find("172.17.0.1:443/console"), std::string::npos) << "the containers' URL offered to the browser";
  EXPECT_EQ(out.find("senha definida durante a instalacao"), std::string::npos) << out;
  EXPECT_NE(out.find("Gerados e salvos em /opt/qor/etc/qor.yml: crypt.key, services.manager_db.password"),
            std::string::npos)
      << out;
  for (size_t at = 0; at + 8 <= key.size(); at += 4) {
    EXPECT_EQ(out.find(key.substr(at, 8)), std::string::npos) << "part of the crypt key on the screen";
  }
  for (const char* pw : {"password", "secret_key"}) {
    for (size_t at = cfg.find(std::string(pw) + ": "); at != std::string::npos;
         at = cfg.find(std::string(pw) + ": ", at + 1)) {
      const std::string v = cfg.substr(at + std::strlen(pw) + 2, cfg.find('\n', at) - at - std::strlen(pw) - 2);
      if (v.size() < 8 || v == admin) continue;
      EXPECT_EQ(out.find(v), std::string::npos) << pw << " on the screen";
    }
  }
}

// A configuration whose registry is a loopback address nothing answers on:
// the checks fail without leaving the host.
void WriteUnreachableRegistry(Sandbox& sb) {
  sb.WriteHostFile("/opt/qor/etc/qor.yml",
                   "version: \"1.0\"\nplatform:\n  image_tag: stable\n  registry: 127.0.0.1:1/qor\n", 0600);
}

// The host checks run before the first question: a host that cannot take the
// component is known before anything is answered.
TEST_F(PtyInstall, AFailingCheckStopsBeforeTheFirstQuestion) {
  sb_.AddFake("docker", R"SH(
case "$1" in
  version) echo "27.0.3"; exit 0 ;;
  info) echo "Cannot connect to the Docker daemon" >&2; exit 1 ;;
  compose) [[ "$2" == version ]] && echo "2.29.1"; exit 0 ;;
esac
exit 0
)SH");
  WriteUnreachableRegistry(sb_);

  PtySession s(sb_.CommandLine({"--skip-prereqs", "install", "alert-report"}));
  ASSERT_TRUE(s.started());
  int code = s.Finish();
  EXPECT_EQ(code, 1) << s.out();
  const std::string& out = s.out();
  EXPECT_NE(out.find("--- Verificacoes do Host ---"), std::string::npos) << out;
  EXPECT_NE(out.find("daemon docker: nao responde: Cannot connect to the Docker daemon"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tag da imagem Docker"), std::string::npos) << "a question was asked before the checks";
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml.draft")) << "nothing answered, nothing to keep";
}

// Declining the summary keeps the answers as a private draft; the next run
// offers it, starts from it (the tag answered before is not asked again) and
// Enter confirms. The finished install removes the draft.
TEST_F(PtyInstall, DeclinedAnswersAreKeptAndOfferedBack) {
  std::string generated_key;
  {
    PtySession s(Install("alert-report"));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.Answer(AlertReportQuestions("v7", {}, "n")));
    EXPECT_EQ(s.Finish(), 1) << s.out();
    EXPECT_NE(s.out().find("configuracao cancelada pelo usuario; respostas guardadas em /opt/qor/etc/qor.yml.draft"),
              std::string::npos)
        << s.out();
    ASSERT_TRUE(sb_.HostExists("/opt/qor/etc/qor.yml.draft"));
    EXPECT_FALSE(sb_.HostExists(kInstalledConfig)) << "declined answers are not the configuration";
    EXPECT_EQ(sb_.HostMode("/opt/qor/etc/qor.yml.draft"), 0600u);
    const std::string draft = sb_.ReadHostFile("/opt/qor/etc/qor.yml.draft");
    EXPECT_NE(draft.find("image_tag: v7"), std::string::npos) << draft;
    generated_key = YamlValue(draft, "key");
    ASSERT_EQ(generated_key.size(), 64u) << draft;
    EXPECT_EQ(s.out().find(generated_key.substr(0, 8)), std::string::npos);
  }

  // The tag is not among the questions: the draft answered it.
  PtySession s(Install("alert-report"));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(
      s.Answer({Shown("/opt/qor/etc/qor.yml.draft"), Ask("Comecar a partir delas"), Ask("Threads do alert-report"),
                Choose("Redis (Alert-Report) — modo de infraestrutura"), Ask("Confirma a configuracao acima")}));
  EXPECT_EQ(s.Finish(), 0) << s.out();
  EXPECT_EQ(s.out().find("Tag da imagem Docker"), std::string::npos) << "the draft's tag was asked again";
  const std::string cfg = sb_.ReadHostFile(kInstalledConfig);
  EXPECT_NE(cfg.find("image_tag: v7"), std::string::npos) << cfg;
  EXPECT_EQ(YamlValue(cfg, "key"), generated_key) << "the draft's generated key is the one installed";
  EXPECT_NE(s.out().find("Gerados e salvos em /opt/qor/etc/qor.yml: crypt.key, services.alert_redis.password"),
            std::string::npos)
      << s.out();
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml.draft"));
}

// On an installed host Enter at a service's .env question keeps it, as
// --yes does: the file is left as it is and nothing of that service is asked.
TEST_F(PtyInstall, EnterKeepsAnInstalledServiceEnv) {
  const std::string env = "/etc/zolt/alert-report/config/.env";
  const std::string installed = "REDIS_PASSWORD=in-use-by-the-running-stack\n";
  sb_.WriteHostFile(env, installed, 0600);

  PtySession s(Install("alert-report"));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.Answer({Choose("[Alert Report] O que deseja fazer com a configuracao existente?")}));
  EXPECT_EQ(s.Finish(), 0) << s.out();
  EXPECT_NE(s.out().find("Alert Report mantido sem alteracoes. Pulando."), std::string::npos) << s.out();
  EXPECT_NE(s.out().find("Nenhum servico para configurar. Instalacao encerrada."), std::string::npos) << s.out();
  EXPECT_EQ(s.out().find("Tag da imagem Docker"), std::string::npos) << "a kept service was configured again";
  EXPECT_EQ(sb_.ReadHostFile(env), installed);
}

}  // namespace
}  // namespace qor::testing
