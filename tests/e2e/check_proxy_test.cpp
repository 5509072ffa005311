// `check`'s registry probe behind an HTTP proxy: a CONNECT proxy stand-in on
// loopback tunnels to a real local HTTPS server whose certificate authority
// the sandbox's system store trusts; the proxy's credentials never show.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "host_fixture.hpp"
#include "selfupdate/update_server.hpp"

namespace qor::testing {
namespace {

constexpr const char* kRegistryHost = "registry.example.test";

// An HTTP proxy that understands CONNECT only: it records each request head,
// answers 407 when the credentials differ from `auth` ("Basic ..."), and
// otherwise tunnels to 127.0.0.1:`target_port`, whatever host was named.
class ConnectProxy {
 public:
  ConnectProxy(int target_port, std::string auth) : target_(target_port), auth_(std::move(auth)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      heads_.push_back(head);
    }
    if (!Has(head, "\r\nProxy-Authorization: " + auth_ + "\r\n")) {
      const std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      (void)::write(c, no.data(), no.size());
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::write(c, ok.data(), ok.size());
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    for (bool open = true; open && !stop_;) {
      if (::poll(fds, 2, 100) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    ::close(up);
  }

  int target_;
  std::string auth_;
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

class CheckProxy : public CheckSandboxTest {
 protected:
  void SetUp() override {
    CheckSandboxTest::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<UpdateServer>(0, std::vector<std::string>{kRegistryHost});
    const std::string url = server_->URL("/");  // https://127.0.0.1:<port>/
    server_port_ = std::stoi(url.substr(url.rfind(':') + 1));
    // The system store of the sandbox trusts the server's authority, and the
    // name resolves to loopback for a direct connection.
    sb_.WriteHostFile("/etc/ssl/certs/ca-certificates.crt", base::ReadFile(server_->CAFile()).value());
    sb_.WriteHostFile("/etc/hosts", std::string("127.0.0.1 localhost ") + kRegistryHost + "\n");
    auto cfg = config::NewDefault();
    cfg.Platform.Registry = std::string(kRegistryHost) + ":" + std::to_string(server_port_);
    WriteConfig(sb_, cfg);
  }

  // The two registry lines of `check s3 --json` run with `env`.
  std::pair<nlohmann::json, nlohmann::json> Registry(const std::map<std::string, std::string>& env, RunResult& r) {
    r = sb_.Run({"check", "s3", "--json"}, "", env);
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    nlohmann::json dns, https;
    if (doc.is_discarded()) return {dns, https};
    for (const auto& c : doc["checks"]) {
      if (c["id"] == "registry.dns") dns = c;
      if (c["id"] == "registry.https") https = c;
    }
    return {dns, https};
  }

  std::unique_ptr<UpdateServer> server_;
  int server_port_ = 0;
};

TEST_F(CheckProxy, TheRegistryIsProbedThroughTheProxyWithoutShowingItsPassword) {
  // "ana:S3gredo-Proxy" in Base64.
  ConnectProxy proxy(server_port_, "Basic YW5hOlMzZ3JlZG8tUHJveHk=");
  const std::string shown = "http://********:********@127.0.0.1:" + std::to_string(proxy.port());
  RunResult r;
  auto [dns, https] =
      Registry({{"HTTPS_PROXY", "http://ana:S3gredo-Proxy@127.0.0.1:" + std::to_string(proxy.port())}}, r);
  EXPECT_EQ(dns["level"], "ok") << r.out;
  EXPECT_TRUE(Has(dns["reason"].get<std::string>(), "resolvido pelo proxy " + shown)) << dns.dump();
  EXPECT_EQ(https["level"], "ok") << r.out;
  EXPECT_TRUE(Has(https["reason"].get<std::string>(), "respondeu HTTP 404 via proxy " + shown)) << https.dump();

  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string target = std::string(kRegistryHost) + ":" + std::to_string(server_port_);
  EXPECT_EQ(heads[0].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  const auto requests = server_->Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/v2/"), requests.end()) << "nothing came through the tunnel";
  EXPECT_FALSE(Has(r.out + r.err, "S3gredo-Proxy"));

  // Wrong credentials: the proxy refuses, and the line says so.
  auto [dns2, refused] = Registry({{"https_proxy", "http://ana:errada@127.0.0.1:" + std::to_string(proxy.port())}}, r);
  EXPECT_EQ(refused["level"], "fail") << r.out;
  EXPECT_TRUE(Has(refused["reason"].get<std::string>(), "recusou as credenciais (HTTP 407)")) << refused.dump();
  EXPECT_FALSE(Has(r.out + r.err, "errada"));
}

// A host in NO_PROXY is reached directly; the proxy sees nothing.
TEST_F(CheckProxy, NoProxyGoesDirect) {
  ConnectProxy proxy(server_port_, "Basic none");
  RunResult r;
  auto [dns, https] = Registry(
      {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}, {"NO_PROXY", "localhost,.example.test"}},
      r);
  EXPECT_EQ(dns["reason"], std::string(kRegistryHost) + " resolvido") << r.out;
  EXPECT_EQ(https["level"], "ok") << r.out;
  EXPECT_FALSE(Has(https["reason"].get<std::string>(), "proxy")) << https.dump();
  EXPECT_TRUE(proxy.Heads().empty());
}

}  // namespace
}  // namespace qor::testing
