// `install` answered at a real pseudo-terminal: the component list, the
// wizard's infrastructure choice, a masked password and the confirmation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// A password refused on Enter is asked again with the reason; every answer
// given before it stays, and the install goes through.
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
}

}  // namespace
}  // namespace qor::testing
