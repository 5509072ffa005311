// The HTTPS client on its own: names resolved by the program's resolver,
// the certificate checked against the name asked for, redirects followed
// under the client's own rules.

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"
#include "net/http.hpp"
#include "selfupdate/update_server.hpp"

namespace qor::net {
namespace {

using json = nlohmann::json;
using qor::testing::TempDir;
using qor::testing::UpdateServer;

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
    ASSERT_TRUE(base::WriteFile(tmp_ / "resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", 0644));
    server_->Routes({{"/a", {{"status", 302}, {"location", "b?x=1"}}},
                     {"/b?x=1", {{"status", 301}, {"location", "/c"}}},
                     {"/c", {{"body", "the end"}}}});
  }
  HttpClient Client() const {
    HttpClient c;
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

TEST_F(HttpClientTest, RefusesACertificateForAnotherName) {
  Collect body;
  std::string url = At("evil.qor.test", "/c");
  auto r = Client().Get(url, body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().transport);
  EXPECT_EQ(r.error().error.message().rfind("Get \"" + url + "\": certificado do servidor recusado: ", 0), 0u)
      << r.error().error.message();
  EXPECT_EQ(body.status, 0);  // no byte of the answer was taken
}

TEST_F(HttpClientTest, FailuresBeforeAnyExchange) {
  struct Case {
    std::string url, protocols, want;
  } cases[] = {
      {"https://nowhere.invalid/x", "https", "lookup nowhere.invalid: nome nao encontrado"},
      {"ftp://good.qor.test/x", "http,https", "protocolo ftp nao permitido"},
      {"http://good.qor.test/x", "https", "protocolo http nao permitido"},
      {"https://user@good.qor.test/x", "https", "endereco invalido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client();
    client.protocols = c.protocols;
    Collect body;
    auto r = client.Get(c.url, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().transport);
    EXPECT_EQ(r.error().error.message(), "Get \"" + c.url + "\": " + c.want);
  }
}

}  // namespace
}  // namespace qor::net
