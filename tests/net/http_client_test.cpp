// The HTTPS client on its own: names resolved by the program's resolver,
// the certificate checked against the name asked for, redirects followed
// under the client's own rules.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fakes/listener.hpp"
#include "net/http.hpp"
#include "selfupdate/update_server.hpp"

namespace qor::net {
namespace {

using json = nlohmann::json;
using qor::testing::TempDir;
using qor::testing::UpdateServer;

// Drives HttpClient against a local TLS server whose certificate names good.qor.test, with names
// resolved from a hosts file written before each test. A Get ends either in an error carrying a
// transport flag and a message, or in success with the answer handed to this collector through
// Begin and Write. The status stays 0 until Begin runs, which is how a test sees that no answer
// was taken. One server serves the whole suite, while clients are made afresh and adjusted before
// Get. A small proxy on a thread of its own plays the CONNECT cases.
class Collect : public BodyHandler {
 public:
  Status Begin(long s) override {
    status = s;
    return {};
  }
  Status Write(std::string_view chunk) override {
    body.append(chunk);
    return {};
  }
  long status = 0;
  std::string body;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new UpdateServer(0, {"good.qor.test"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Both names lead to the test server; only one is in its certificate.
    ASSERT_TRUE(base::WriteFile(tmp_ / "hosts", "127.0.0.1 good.qor.test evil.qor.test\n", 0644));
    // A name missing from the hosts file is asked of this machine alone, once, for one second, so
    // a failed lookup ends quickly and no query goes out.
    ASSERT_TRUE(base::WriteFile(tmp_ / "resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", 0644));
    // A chain of two hops: b?x=1 is resolved against /a and gives /b?x=1, whose Location is the
    // absolute path /c.
    server_->Routes({{"/a", {{"status", 302}, {"location", "b?x=1"}}},
                     {"/b?x=1", {{"status", 301}, {"location", "/c"}}},
                     {"/c", {{"body", "the end"}}}});
  }
  HttpClient Client() const {
    HttpClient c;
    // The server's certificate comes from a test authority, so its CA file has to be given for the
    // good name to verify.
    c.ca_file = server_->CAFile();
    c.resolver = {tmp_ / "hosts", tmp_ / "resolv.conf", 1};
    c.timeout = std::chrono::seconds(10);
    return c;
  }
  std::string At(const std::string& host, const std::string& path) const {
    std::string url = server_->URL(path);
    return "https://" + host + url.substr(url.find(':', 8));
  }

  static UpdateServer* server_;
  TempDir tmp_;
};

UpdateServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, NameFromTheHostsFileAndRelativeRedirects) {
  Collect body;
  auto r = Client().Get(At("good.qor.test", "/a"), body);
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.body, "the end");
}

TEST_F(HttpClientTest, RelativeLocationsAreResolvedAgainstTheRequest) {
  // Each Location is relative to https://good.qor.test:port/dir/page?q=1;
  // an address inside a query is not the scheme of the whole reference.
  struct Case {
    // A bare query keeps the page and replaces ?q=1, and a fragment is not sent. In
    // /dir/sub/../../../escape there are more steps up than segments; the surplus stops at the
    // root, giving /escape. Percent escapes pass through unchanged.
    std::string location, reached;
  } cases[] = {
      {"next?to=https://elsewhere.example/x", "/dir/next?to=https://elsewhere.example/x"},
      {"?to=https://elsewhere.example/x", "/dir/page?to=https://elsewhere.example/x"},
      {"/top?u=http://a.example&sig=a%2Fb%2B", "/top?u=http://a.example&sig=a%2Fb%2B"},
      {"../up/file", "/up/file"},
      {"./same/./file#part", "/dir/same/file"},
      {"sub/../../../escape", "/escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server_->Routes({{"/dir/page?q=1", {{"status", 302}, {"location", c.location}}}, {c.reached, {{"body", "here"}}}});
    // The server is shared by the cases, so the list is emptied for the check below to see this
    // case's requests alone.
    server_->ClearRequests();
    Collect body;
    auto r = Client().Get(At("good.qor.test", "/dir/page?q=1"), body);
    ASSERT_TRUE(r) << r.error().error.message();
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.body, "here");
    // Exactly two requests in this order: a wrongly resolved address or an extra hop would show
    // here.
    EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/dir/page?q=1", c.reached}));
  }

  // A Location with another host, without a scheme, keeps the request's.
  const std::string port = server_->URL("/").substr(server_->URL("/").rfind(':'));
  server_->Routes({{"/a", {{"status", 301}, {"location", "//good.qor.test" + port.substr(0, port.size() - 1) + "/c"}}},
                   {"/c", {{"body", "the end"}}}});
  Collect body;
  auto r = Client().Get(At("good.qor.test", "/a"), body);
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(body.body, "the end");
}

TEST_F(HttpClientTest, RefusesACertificateForAnotherName) {
  Collect body;
  std::string url = At("evil.qor.test", "/c");
  // The name resolves to the same server, so the connection is made and the certificate check is
  // what has to fail.
  auto r = Client().Get(url, body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().transport);
  // rfind from position 0 tests for a prefix, leaving the detail after the colon free.
  EXPECT_EQ(r.error().error.message().rfind("Get \"" + url + "\": certificado do servidor recusado: ", 0), 0u)
      << r.error().error.message();
  EXPECT_EQ(body.status, 0);  // no byte of the answer was taken
}

TEST_F(HttpClientTest, FailuresBeforeAnyExchange) {
  struct Case {
    // The NUL case passes its length, 26, because a string built from a plain literal would end at
    // the NUL after 23 characters and be a valid address.
    std::string url, protocols, want;
  } cases[] = {
      {"https://nowhere.invalid/x", "https", "lookup nowhere.invalid: nome nao encontrado"},
      {"ftp://good.qor.test/x", "http,https", "protocolo ftp nao permitido"},
      {"http://good.qor.test/x", "https", "protocolo http nao permitido"},
      {"https://user@good.qor.test/x", "https", "endereco invalido"},
      // A NUL or a line break would cut or split the request line.
      {std::string("https://good.qor.test/x\0/y", 26), "https", "endereco invalido"},
      {"https://good.qor.test/x\r\nHost: evil", "https", "endereco invalido"},
      {"https://good.qor.test/a b", "https", "endereco invalido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client();
    client.protocols = c.protocols;
    Collect body;
    auto r = client.Get(c.url, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().transport);
    // The whole message is compared, with the address quoted by base::Quote because it can hold
    // control characters.
    EXPECT_EQ(r.error().error.message(), "Get " + base::Quote(c.url) + ": " + c.want);
  }
}

// An HTTP proxy that answers every CONNECT with `answer` and records the
// request heads it got.
class RefusingProxy {
 public:
  explicit RefusingProxy(std::string answer) : answer_(std::move(answer)) {
    // Started in the constructor's body, when the listener, flag and mutex the thread uses are
    // already built.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        // Wakes after at most 50 ms without a connection, so the loop notices stop_ and the
        // destructor is not left waiting in accept.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[4096];
        // A request head may arrive in several pieces, so reading goes on to the blank line that
        // ends it, or until the peer closes or an error occurs.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          // Recorded before the answer is sent, so a client that has received the answer finds its
          // head in Heads().
          std::lock_guard<std::mutex> l(mu_);
          heads_.push_back(head);
        }
        (void)::write(c, answer_.data(), answer_.size());
        ::close(c);
      }
    });
  }
  ~RefusingProxy() {
    // The flag has to be set before the join, or the loop would not end; a thread still joinable
    // at destruction would terminate the program.
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::vector<std::string> Heads() {
    // Copies the list under the lock, since the proxy thread may still be adding to it.
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  std::string answer_;
  qor::testing::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

TEST_F(HttpClientTest, AProxyThatOpensNoTunnelIsNamedWithItsAnswer) {
  struct Case {
    // `said` is the end of the expected message. In the third answer the escape byte becomes '?',
    // and the [31m after it stays as plain text.
    std::string answer, said;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 13\r\n\r\nblocked here\n", "respondeu HTTP 403 Forbidden"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "respondeu HTTP 502 Bad Gateway"},
      // What the proxy writes in its reason is shown, made safe.
      {"HTTP/1.1 403 No\x1b[31m way\r\nContent-Length: 0\r\n\r\n", "respondeu HTTP 403 No?[31m way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    RefusingProxy proxy(c.answer);
    auto client = Client();
    client.proxy = HttpProxy{.host = "127.0.0.1", .port = proxy.port()};
    Collect body;
    const std::string url = At("good.qor.test", "/c");
    auto r = client.Get(url, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().transport);
    EXPECT_EQ(r.error().error.message(), "Get \"" + url + "\": o proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                             " nao abriu o tunel CONNECT ate good.qor.test" +
                                             url.substr(url.rfind(':'), url.rfind('/') - url.rfind(':')) + ": " +
                                             c.said);
    EXPECT_EQ(body.status, 0);
    auto heads = proxy.Heads();
    // One head means the client did not try the proxy again after the refusal.
    ASSERT_EQ(heads.size(), 1u);
    // The proxy is given the host name, not the address the hosts file has for it.
    EXPECT_EQ(heads[0].rfind("CONNECT good.qor.test:", 0), 0u) << heads[0];
  }

  // Asking for credentials stays a status for the caller to explain.
  RefusingProxy asks("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto client = Client();
  client.proxy = HttpProxy{.host = "127.0.0.1", .port = asks.port()};
  Collect body;
  auto r = client.Get(At("good.qor.test", "/c"), body);
  // Unlike 403 and 502 above, a 407 makes Get succeed, with the status delivered to the handler.
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(body.status, 407);
}

}  // namespace
}  // namespace qor::net
