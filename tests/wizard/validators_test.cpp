#include "wizard/validators.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

namespace qor::wizard {
namespace {

struct StrCase {
  std::string in;
  std::string err;  // empty: accepted
};

void RunTable(Status (*fn)(const std::string&), const std::vector<StrCase>& cases) {
  for (const auto& c : cases) {
    auto st = fn(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << "refused " << c.in << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << "accepted " << c.in;
      EXPECT_EQ(st.error().message(), c.err) << c.in;
    }
  }
}

TEST(Validators, NotEmpty) { RunTable(validateNotEmpty, {{"x", ""}, {" ", ""}, {"", "valor nao pode ser vazio"}}); }

TEST(Validators, URL) {
  const std::string need = "URL deve incluir protocolo e host (ex: https://manager.exemplo.com)";
  RunTable(validateURL,
           {
               {"https://172.17.0.1:443", ""},
               {"http://[::1]:8080/api?x=1", ""},
               {"https://user@host/p", ""},
               {"", "URL nao pode ser vazia"},
               {"manager.local", need},
               {"https://", need},
               {"/only/path", need},
               {"http://host:port", "URL invalida: parse \"http://host:port\": invalid port \":port\" after host"},
               {":8080", "URL invalida: parse \":8080\": missing protocol scheme"},
           });
}

TEST(Validators, UUID) {
  const std::string bad = "formato UUID invalido (esperado: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)";
  RunTable(validateUUID, {
                             {"123e4567-e89b-12d3-a456-426614174000", ""},
                             {"ABCDEF01-2345-6789-ABCD-EF0123456789", ""},
                             {"", bad},
                             {"123e4567e89b12d3a456426614174000", bad},
                             {"123e4567-e89b-12d3-a456-42661417400", bad},
                             {"123e4567-e89b-12d3-a456-4266141740000", bad},
                             {"g23e4567-e89b-12d3-a456-426614174000", bad},
                             {" 123e4567-e89b-12d3-a456-426614174000", bad},
                             {"123e4567-e89b-12d3-a456-426614174000\n", bad},
                         });
}

TEST(Validators, TenantSlug) {
  const std::string bad = "nome deve conter apenas letras minusculas, numeros e underline (ex: acme_x)";
  RunTable(validateTenantSlug, {
                                   {"acme_x", ""},
                                   {"a", ""},
                                   {"_9", ""},
                                   {"", bad},
                                   {"Acme", bad},
                                   {"acme-x", bad},
                                   {"acme.x", bad},
                                   {"acme x", bad},
                                   {"acm\xC3\xA9", bad},
                                   {"acme\n", bad},
                               });
}

TEST(Validators, Password) {
  const std::string bad = "senha deve ter pelo menos 8 caracteres";
  RunTable(validatePassword, {{"12345678", ""}, {"1234567", bad}, {"", bad}});
}

TEST(Validators, Host) {
  std::string v6(300, ':');  // looks like IPv6, is not an address
  RunTable(validateHost, {
                             {"db.example.com", ""},
                             {"10.0.0.5", ""},
                             {"::1", ""},
                             {"fe80::1:2:3:4", ""},
                             {std::string(253, 'a'), ""},
                             {"", "host nao pode ser vazio"},
                             {std::string(254, 'a'), "hostname muito longo"},
                             {v6, "hostname muito longo"},
                         });
}

TEST(Validators, PortAndThreads) {
  struct Case {
    int64_t v;
    bool port_ok;
    bool threads_ok;
  };
  const Case cases[] = {{0, false, false},  {1, true, true},      {100, true, true},    {101, true, false},
                        {-1, false, false}, {65535, true, false}, {65536, false, false}};
  for (const auto& c : cases) {
    auto p = validatePortInt(c.v);
    EXPECT_EQ(static_cast<bool>(p), c.port_ok) << c.v;
    if (!p) {
      EXPECT_EQ(p.error().message(), "porta deve ser entre 1 e 65535");
    }
    auto t = validateThreads(c.v);
    EXPECT_EQ(static_cast<bool>(t), c.threads_ok) << c.v;
    if (!t) {
      EXPECT_EQ(t.error().message(), "threads deve ser entre 1 e 100");
    }
  }
}

TEST(RewriteURLPort, Table) {
  struct Case {
    std::string in;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"https://172.17.0.1", 443, "https://172.17.0.1:443"},
      {"https://172.17.0.1:443", 443, "https://172.17.0.1:443"},
      {"https://172.17.0.1:8443", 443, "https://172.17.0.1:443"},
      {"http://host", 80, "http://host:80"},
      {"https://host:", 443, "https://host:443"},
      {"https://host/api/v1?x=1&y=%2F#frag", 8443, "https://host:8443/api/v1?x=1&y=%2F#frag"},
      {"https://host:9/api?x=1", 9, "https://host:9/api?x=1"},
      {"https://user:p%40ss@host:1/p", 2, "https://user:p%40ss@host:2/p"},
      {"https://[::1]", 443, "https://[::1]:443"},
      {"https://[::1]:80/x", 443, "https://[::1]:443/x"},
      {"https://[fe80::1%25eth0]:443/", 443, "https://[fe80::1%25eth0]:443/"},
      {"HTTPS://Host.Example:443/A%20b", 8443, "HTTPS://Host.Example:8443/A%20b"},
      {"https://host?q", 443, "https://host:443?q"},
  };
  for (const auto& c : cases) {
    auto r = rewriteURLPort(c.in, c.port);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(RewriteURLPort, MatchingPortKeepsTheTextByteForByte) {
  // Text a re-rendering parser would normalise (scheme case, escapes, an
  // empty query) comes back untouched.
  const std::string url = "HTTPS://Example.COM:443/a%2fb/./c?";
  auto r = rewriteURLPort(url, 443);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, url);
}

TEST(RewriteURLPort, Errors) {
  auto r = rewriteURLPort("http://host:port", 443);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "URL invalida \"http://host:port\": parse \"http://host:port\": invalid port \":port\" after host");
  r = rewriteURLPort("manager:8080", 443);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "URL invalida \"manager:8080\": URL sem host");
}

// ---- generators ----

TEST(Generators, PasswordLengthAndAlphabet) {
  const std::string alphabet = kPasswordAlphabet;
  ASSERT_EQ(alphabet.size(), 62u);
  for (int n : {0, 1, 16, 24, 200}) {
    auto pw = generatePassword(n);
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->size(), static_cast<size_t>(n));
    EXPECT_EQ(pw->find_first_not_of(alphabet), std::string::npos) << *pw;
  }
  auto a = generatePassword(24), b = generatePassword(24);
  EXPECT_NE(*a, *b);
}

TEST(Generators, PasswordMapsBytesAndDrawsAgainAboveTheLastFullCycle) {
  // 0 -> 'a', 61 -> '9', 62 -> 'a', 247 -> last full cycle; 248..255 are drawn again.
  std::vector<std::vector<uint8_t>> answers = {{0, 61, 62, 248, 255, 247}, {25, 26}};
  size_t call = 0;
  RandomSource scripted = [&](std::span<uint8_t> buf) -> Status {
    const auto& a = answers.at(call++);
    EXPECT_EQ(buf.size(), call == 1 ? 6u : 2u);
    std::copy(a.begin(), a.end(), buf.begin());
    return {};
  };
  auto pw = generatePassword(6, scripted);
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, std::string("a9a") + kPasswordAlphabet[247 % 62] + "zA");
}

TEST(Generators, FailingSource) {
  RandomSource broken = [](std::span<uint8_t>) -> Status { return Fail(Error("function not implemented")); };
  auto pw = generatePassword(24, broken);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message(), "gerando senha: function not implemented");
  auto key = generateCryptKey(broken);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "gerando chave: function not implemented");
}

TEST(Generators, CryptKey) {
  auto k = generateCryptKey();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
  RandomSource fixed = [](std::span<uint8_t> buf) -> Status {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i == 0 ? 0xA5 : i == 31 ? 0x0F : 0);
    return {};
  };
  auto f = generateCryptKey(fixed);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, "a5" + std::string(60, '0') + "0f");
}

}  // namespace
}  // namespace qor::wizard
