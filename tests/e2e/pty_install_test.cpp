// `install` answered at a real pseudo-terminal: the component list, the
// wizard's infrastructure choice, a masked password and the confirmation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/sandbox.hpp"
#include "pty_session.hpp"

namespace qor::testing {
namespace {

// Every container runs and is healthy; images pull.
constexpr const char* kDocker = R"SH(
case "$1" in
  inspect) echo "true|healthy"; exit 0 ;;
  compose)
    case "$6" in
      ps) printf 'x\trunning\thealthy\t\n'; exit 0 ;;
      config) cat "$3"; exit 0 ;;
    esac
    exit 0 ;;
esac
exit 0
)SH";

constexpr const char* kDown = "\033[B";

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(PtyInstall, AlertReportWithExternalRedis) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker", kDocker);
  sb.AddFake("systemctl", "exit 0");
  LoopbackListener redis;

  PtySession s(sb.CommandLine({"--skip-prereqs", "install", "--skip-checks"}));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("Qual componente deseja instalar?")) << s.out();
  ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
  s.Send(std::string(kDown) + kDown + kDown + "\r");

  ASSERT_TRUE(s.WaitFor("Tag da imagem Docker")) << s.out();
  s.Send("v7\r");
  ASSERT_TRUE(s.WaitFor("URL da API VulnDB")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Threads do alert-report")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — modo de infraestrutura")) << s.out();
  ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
  s.Send(std::string(kDown) + "\r");
  ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — Host")) << s.out();
  s.Send("127.0.0.1\r");
  ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — Porta")) << s.out();
  s.Send(fmt::format("\x15{}\r", redis.port()));
  ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — Senha")) << s.out();
  s.Send("redis-pw-77\r");
  ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — Senha (repita)")) << s.out();
  s.Send("redis-pw-77\r");
  ASSERT_TRUE(s.WaitFor(
      fmt::format("\033[32m✓\033[0m Testando conexao com Redis (Alert-Report) em 127.0.0.1:{}...", redis.port())))
      << s.out();
  ASSERT_TRUE(s.WaitFor("Confirma a configuracao acima")) << s.out();
  s.Send("y\r");
  int code = s.Finish();
  EXPECT_EQ(code, 0) << s.out();
  EXPECT_EQ(s.LocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON)) << "terminal left raw";

  const std::string& out = s.out();
  EXPECT_EQ(out.find("redis-pw-77"), std::string::npos) << "password on the screen";
  EXPECT_NE(out.find("\033[32m✔\033[0m Alert-Report"), std::string::npos);
  EXPECT_NE(out.find("\033[32m✔\033[0m Externo (fornecer dados de conexao)"), std::string::npos);
  std::string cfg = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  EXPECT_NE(cfg.find("image_tag: v7"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("redis-pw-77"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(fmt::format("port: {}", redis.port())), std::string::npos) << cfg;
}

// A password refused on Enter is asked again with the reason, a typed one is
// asked twice (and again when the two differ); every answer given before it
// stays, the install goes through, and the password never reaches the screen.
TEST(PtyInstall, ShortPasswordIsAskedAgain) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker", kDocker);
  sb.AddFake("systemctl", "exit 0");

  PtySession s(sb.CommandLine({"--skip-prereqs", "install", "manager", "--skip-checks"}));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("Tag da imagem Docker")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("URL da API VulnDB")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Digite o nome da empresa")) << s.out();
  s.Send("acme\r");
  ASSERT_TRUE(s.WaitFor("Usuario administrador do tenant")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Deseja definir outra senha manualmente")) << s.out();
  s.Send("sim\r");
  ASSERT_TRUE(s.WaitFor("Senha do administrador (min 8 caracteres)")) << s.out();
  s.Send("curta\r");
  ASSERT_TRUE(s.WaitFor("senha deve ter pelo menos 8 caracteres")) << s.out();
  s.Send(
      "\x15"
      "Bem-Longa-77\r");
  ASSERT_TRUE(s.WaitFor("(repita)")) << s.out();
  s.Send("Bem-Longa-78\r");
  ASSERT_TRUE(s.WaitFor("as senhas nao conferem; digite de novo")) << s.out();
  ASSERT_TRUE(s.WaitFor("Senha do administrador (min 8 caracteres)")) << s.out();
  s.Send("Bem-Longa-77\r");
  ASSERT_TRUE(s.WaitFor("(repita)")) << s.out();
  s.Send("Bem-Longa-77\r");
  ASSERT_TRUE(s.WaitFor("URL do manager")) << s.out();
  s.Send("https://172.17.0.1:443\r");
  for (const char* label : {"Threads do manager", "Porta HTTP", "Porta HTTPS"}) {
    ASSERT_TRUE(s.WaitFor(label)) << s.out();
    s.Send("\r");
  }
  for (const char* label : {"PostgreSQL (Manager) — modo", "Redis (Manager) — modo", "MinIO/S3 (Manager) — modo"}) {
    ASSERT_TRUE(s.WaitFor(label)) << s.out();
    ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
    s.Send("\r");
  }
  ASSERT_TRUE(s.WaitFor("Confirma a configuracao acima")) << s.out();
  s.Send("s\r");
  int code = s.Finish();
  EXPECT_EQ(code, 0) << s.out();
  std::string cfg = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  EXPECT_NE(cfg.find("admin_password: Bem-Longa-77"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("slug: acme"), std::string::npos) << cfg;
  const std::string& out = s.out();
  EXPECT_EQ(out.find("Bem-Longa"), std::string::npos) << "typed password on the screen";
  EXPECT_NE(out.find("Senha:            ********"), std::string::npos) << out;
  EXPECT_EQ(out.find("exibida somente agora"), std::string::npos) << "a typed password is not shown at the end";
  EXPECT_FALSE(sb.HostExists("/opt/qor/etc/qor.yml.draft")) << "a finished install leaves no draft";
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
TEST(PtyInstall, GeneratedSecretsAreShownOnceAtTheEnd) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker", kDocker);
  sb.AddFake("systemctl", "exit 0");

  PtySession s(sb.CommandLine({"--skip-prereqs", "install", "manager", "--skip-checks"}));
  ASSERT_TRUE(s.started());
  for (const char* label : {"Tag da imagem Docker", "URL da API VulnDB"}) {
    ASSERT_TRUE(s.WaitFor(label)) << s.out();
    s.Send("\r");
  }
  ASSERT_TRUE(s.WaitFor("Digite o nome da empresa")) << s.out();
  s.Send("acme\r");
  ASSERT_TRUE(s.WaitFor("Usuario administrador do tenant")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Senha do administrador gerada: sera exibida ao final da instalacao.")) << s.out();
  ASSERT_TRUE(s.WaitFor("Deseja definir outra senha manualmente")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("URL do manager")) << s.out();
  s.Send("https://172.17.0.1:443\r");
  for (const char* label : {"Threads do manager", "Porta HTTP", "Porta HTTPS"}) {
    ASSERT_TRUE(s.WaitFor(label)) << s.out();
    s.Send("\r");
  }
  for (const char* label : {"PostgreSQL (Manager) — modo", "Redis (Manager) — modo", "MinIO/S3 (Manager) — modo"}) {
    ASSERT_TRUE(s.WaitFor(label)) << s.out();
    ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
    s.Send("\r");
  }
  ASSERT_TRUE(s.WaitFor("Confirma a configuracao acima")) << s.out();
  s.Send("\r");  // everything was answered: Enter confirms
  int code = s.Finish();
  ASSERT_EQ(code, 0) << s.out();

  const std::string cfg = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  const std::string admin = YamlValue(cfg, "admin_password");
  const std::string key = YamlValue(cfg, "key");
  ASSERT_EQ(admin.size(), 16u) << cfg;
  ASSERT_EQ(key.size(), 64u) << cfg;
  const std::string& out = s.out();
  EXPECT_EQ(Count(out, admin), 1u) << out;
  const auto shown = out.find("Senha do administrador gerada: " + admin);
  ASSERT_NE(shown, std::string::npos) << out;
  EXPECT_GT(shown, out.find("Instalacao concluida com sucesso!")) << "shown at the end";
  EXPECT_NE(out.find("Guardada em /opt/qor/etc/qor.yml (tenant.admin_password)"), std::string::npos) << out;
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
TEST(PtyInstall, AFailingCheckStopsBeforeTheFirstQuestion) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker", R"SH(
case "$1" in
  version) echo "27.0.3"; exit 0 ;;
  info) echo "Cannot connect to the Docker daemon" >&2; exit 1 ;;
  compose) [[ "$2" == version ]] && echo "2.29.1"; exit 0 ;;
esac
exit 0
)SH");
  sb.AddFake("systemctl", "exit 0");
  WriteUnreachableRegistry(sb);

  PtySession s(sb.CommandLine({"--skip-prereqs", "install", "alert-report"}));
  ASSERT_TRUE(s.started());
  int code = s.Finish();
  EXPECT_EQ(code, 1) << s.out();
  const std::string& out = s.out();
  EXPECT_NE(out.find("--- Verificacoes do Host ---"), std::string::npos) << out;
  EXPECT_NE(out.find("daemon docker: nao responde: Cannot connect to the Docker daemon"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tag da imagem Docker"), std::string::npos) << "a question was asked before the checks";
  EXPECT_FALSE(sb.HostExists("/opt/qor/etc/qor.yml.draft")) << "nothing answered, nothing to keep";
}

// Declining the summary keeps the answers as a private draft; the next run
// offers it, starts from it (the tag answered before is not asked again) and
// Enter confirms. The finished install removes the draft.
TEST(PtyInstall, DeclinedAnswersAreKeptAndOfferedBack) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker", kDocker);
  sb.AddFake("systemctl", "exit 0");

  std::string generated_key;
  {
    PtySession s(sb.CommandLine({"--skip-prereqs", "install", "alert-report", "--skip-checks"}));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.WaitFor("Tag da imagem Docker")) << s.out();
    s.Send("v7\r");
    for (const char* label : {"URL da API VulnDB", "Threads do alert-report"}) {
      ASSERT_TRUE(s.WaitFor(label)) << s.out();
      s.Send("\r");
    }
    ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — modo de infraestrutura")) << s.out();
    ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
    s.Send("\r");
    ASSERT_TRUE(s.WaitFor("Confirma a configuracao acima")) << s.out();
    s.Send("n\r");
    EXPECT_EQ(s.Finish(), 1) << s.out();
    EXPECT_NE(s.out().find("configuracao cancelada pelo usuario; respostas guardadas em /opt/qor/etc/qor.yml.draft"),
              std::string::npos)
        << s.out();
    ASSERT_TRUE(sb.HostExists("/opt/qor/etc/qor.yml.draft"));
    EXPECT_FALSE(sb.HostExists("/opt/qor/etc/qor.yml")) << "declined answers are not the configuration";
    struct stat st {};
    ASSERT_EQ(::stat(sb.HostPath("/opt/qor/etc/qor.yml.draft").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string draft = sb.ReadHostFile("/opt/qor/etc/qor.yml.draft");
    EXPECT_NE(draft.find("image_tag: v7"), std::string::npos) << draft;
    generated_key = YamlValue(draft, "key");
    ASSERT_EQ(generated_key.size(), 64u) << draft;
    EXPECT_EQ(s.out().find(generated_key.substr(0, 8)), std::string::npos);
  }

  PtySession s(sb.CommandLine({"--skip-prereqs", "install", "alert-report", "--skip-checks"}));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("/opt/qor/etc/qor.yml.draft")) << s.out();
  ASSERT_TRUE(s.WaitFor("Comecar a partir delas")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Threads do alert-report")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Redis (Alert-Report) — modo de infraestrutura")) << s.out();
  ASSERT_TRUE(s.WaitFor("para mover")) << s.out();
  s.Send("\r");
  ASSERT_TRUE(s.WaitFor("Confirma a configuracao acima")) << s.out();
  s.Send("\r");
  EXPECT_EQ(s.Finish(), 0) << s.out();
  EXPECT_EQ(s.out().find("Tag da imagem Docker"), std::string::npos) << "the draft's tag was asked again";
  const std::string cfg = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  EXPECT_NE(cfg.find("image_tag: v7"), std::string::npos) << cfg;
  EXPECT_EQ(YamlValue(cfg, "key"), generated_key) << "the draft's generated key is the one installed";
  EXPECT_NE(s.out().find("Gerados e salvos em /opt/qor/etc/qor.yml: crypt.key, services.alert_redis.password"),
            std::string::npos)
      << s.out();
  EXPECT_FALSE(sb.HostExists("/opt/qor/etc/qor.yml.draft"));
}

}  // namespace
}  // namespace qor::testing
