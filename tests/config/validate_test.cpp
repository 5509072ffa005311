/*
 * Checks what Validate accepts in a complete Config and the exact text it reports otherwise. The
 * rule table takes a record that passes, changes it, and expects either no problem or exactly one,
 * while later tests cover the order of several problems and the agreement between Validate and
 * Problems. The port and URL checkers and the ParseURL splitter are also called directly. Each
 * test builds its own values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/url.hpp"

namespace qor::config {
namespace {

// The baseline for the rule table. It must have no problem of its own, or the report for a changed
// record would hold an extra line and the comparison would fail.
Config valid() {
  Config c = NewDefault();
  // One letter is enough because Validate accepts it; the form of 64 hex digits is a demand of
  // SetField.
  c.Crypt.Key = "k";
  return c;
}

// The full report for a single problem: a heading, then an indented dash line that ends in a line
// break. Since callers compare the whole text, a match also proves that no second problem was
// reported.
std::string oneError(const std::string& msg) { return "erros de validacao:\n  - " + msg + "\n"; }

TEST(Validate, DefaultsWithAKeyAreValid) { EXPECT_TRUE(Validate(valid())); }

// A default record lacks only the key; the single line in the report shows that the other defaults
// pass.
TEST(Validate, DefaultsWithoutAKeyAreNot) {
  auto st = Validate(NewDefault());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), oneError("crypt.key eh obrigatoria"));
}

// One change to a valid record and the problem it must cause.
struct Rule {
  const char* name;
  // Edits the record in place and may touch several fields, as the row for an external service
  // without a host does.
  std::function<void(Config&)> change;
  std::string message;  // empty: still valid
};

class ValidateRule : public ::testing::TestWithParam<Rule> {};

// Applies the row's change to a fresh baseline, then expects success or a report with that one
// problem.
TEST_P(ValidateRule, Reports) {
  Config c = valid();
  GetParam().change(c);
  auto st = Validate(c);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), oneError(GetParam().message));
  }
}

// Several rows sit on an edge: port 65535 passes and 65536 does not. Control characters are
// reported by key and hex code, and a NUL needs the explicit length 3 to get into the string. A
// lone 0x80 passes here, since this check looks for control characters and not for valid UTF-8. In
// "%d%s" the escape is the percent sign and the two characters after it, "%d%", and the percent
// signs must reach the message unformatted.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateRule,
    ::testing::Values(
        Rule{"Version", [](Config& c) { c.Version = ""; }, "version eh obrigatoria"},
        Rule{"ImageTag", [](Config& c) { c.Platform.ImageTag = ""; }, "platform.image_tag eh obrigatoria"},
        Rule{"BareHostBalancer", [](Config& c) { c.Manager.BalancerURL = "console.example.com"; },
             "manager.balancer_url invalida: URL deve ter scheme e host: console.example.com"},
        Rule{"BadEscapeBalancer", [](Config& c) { c.Manager.BalancerURL = "http://a%zzb/"; },
             "manager.balancer_url invalida: parse \"http://a%zzb/\": invalid URL escape \"%zz\""},
        Rule{"NoSchemeBalancer", [](Config& c) { c.Manager.BalancerURL = "://x"; },
             "manager.balancer_url invalida: parse \"://x\": missing protocol scheme"},
        Rule{"GoodBalancer", [](Config& c) { c.Manager.BalancerURL = "https://console.example.com:8443/x"; }, ""},
        Rule{"EmptyBalancer", [](Config& c) { c.Manager.BalancerURL = ""; }, ""},
        Rule{"ManagerThreads", [](Config& c) { c.Manager.Threads = 0; }, "manager.threads deve ser >= 1"},
        Rule{"HTTPPortHigh", [](Config& c) { c.Manager.HTTPPort = 65536; },
             "manager.http_port: porta 65536 fora do range valido (1-65535)"},
        Rule{"HTTPPortTop", [](Config& c) { c.Manager.HTTPPort = 65535; }, ""},
        Rule{"HTTPSPortNegative", [](Config& c) { c.Manager.HTTPSPort = -1; },
             "manager.https_port: porta -1 fora do range valido (1-65535)"},
        Rule{"WorkThreads", [](Config& c) { c.Worker.WorkThreads = 0; }, "worker.work_threads deve ser >= 1"},
        Rule{"SelfThreads", [](Config& c) { c.Worker.SelfThreads = -2; }, "worker.self_threads deve ser >= 1"},
        Rule{"AlertThreads", [](Config& c) { c.AlertReport.Threads = 0; }, "alert_report.threads deve ser >= 1"},
        Rule{"Swarm", [](Config& c) { c.Platform.Orchestrator = "swarm"; }, ""},
        Rule{"UnknownOrchestrator", [](Config& c) { c.Platform.Orchestrator = "k8s"; },
             "platform.orchestrator deve ser 'compose' ou 'swarm'"},
        Rule{"EmptyOrchestrator", [](Config& c) { c.Platform.Orchestrator = ""; },
             "platform.orchestrator deve ser 'compose' ou 'swarm'"},
        Rule{"ManyReplicas", [](Config& c) { c.Worker.Replicas = 12; }, ""},
        Rule{"ZeroReplicas", [](Config& c) { c.Worker.Replicas = 0; }, "worker.replicas deve ser >= 1"},
        Rule{"NegativeReplicas", [](Config& c) { c.Worker.Replicas = -1; }, "worker.replicas deve ser >= 1"},
        Rule{"CapitalMode", [](Config& c) { c.Services.ManagerDB.Mode = "LOCAL"; },
             "services.manager_db.mode deve ser 'local' ou 'external'"},
        Rule{"ExternalWithoutHost",
             [](Config& c) {
               // Mode and host are set together to cover the external case; the ordering test
               // below clears the same host with the default mode and expects the same message.
               c.Services.AlertRedis.Mode = "external";
               c.Services.AlertRedis.Host = "";
             },
             "services.alert_redis.host eh obrigatorio"},
        Rule{"ServicePort", [](Config& c) { c.Services.WorkerDB.Port = 70000; },
             "services.worker_db.port: porta 70000 fora do range valido (1-65535)"},
        Rule{"Registry", [](Config& c) { c.Platform.Registry = "mirror.example.com:5000/qor"; }, ""},
        Rule{"RegistryWithoutDotOrPort", [](Config& c) { c.Platform.Registry = "mirror"; },
             "platform.registry invalido: 'mirror': o Docker leria este nome como uma conta do Docker Hub: use o "
             "nome completo do host (ex: registry.example.com) ou host:porta"},
        // Named by key, never showing the value (it may be a secret).
        Rule{"LineBreakInPassword", [](Config& c) { c.Services.ManagerDB.Password = "a\nB"; },
             "services.manager_db.password contem um caractere de controle (0x0a); quebras de linha, tabulacoes e "
             "outros caracteres de controle nao sao aceitos"},
        Rule{"TabInSlug", [](Config& c) { c.Tenant.Slug = "ac\tme"; },
             "tenant.slug contem um caractere de controle (0x09); quebras de linha, tabulacoes e outros caracteres de "
             "controle nao sao aceitos"},
        Rule{"DelInNodeURL", [](Config& c) { c.Manager.NodeURL = "https://x\x7f"; },
             "manager.node_url contem um caractere de controle (0x7f); quebras de linha, tabulacoes e outros "
             "caracteres de controle nao sao aceitos"},
        Rule{"NulInCryptKey", [](Config& c) { c.Crypt.Key = std::string("k\0y", 3); },
             "crypt.key contem um caractere de controle (0x00); quebras de linha, tabulacoes e outros caracteres de "
             "controle nao sao aceitos"},
        Rule{"NonASCIIIsNoControl", [](Config& c) { c.Services.WorkerRedis.Password = "cora\xc3\xa7\xc3\xa3o \x80"; },
             ""},
        Rule{"PercentKeptVerbatim", [](Config& c) { c.Manager.BalancerURL = "%d%s"; },
             "manager.balancer_url invalida: parse \"%d%s\": invalid URL escape \"%d%\""}),
    [](const auto& p) { return std::string(p.param.name); });

// The report has its own order, whatever the order of the assignments: alert_redis is changed
// before manager_db here, yet comes out last. One problem does not stop the checks that follow it.
TEST(Validate, ListsEveryProblemInOrderWithServicesInCatalogueOrder) {
  Config c = valid();
  c.Crypt.Key = "";
  c.Manager.Threads = 0;
  c.Services.AlertRedis.Host = "";
  c.Services.ManagerDB.Port = 0;
  // Neither of the two accepted words, so the mode itself is the problem reported for this
  // service.
  c.Services.ManagerMinio.Mode = "remote";
  auto st = Validate(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "erros de validacao:\n"
            "  - crypt.key eh obrigatoria\n"
            "  - manager.threads deve ser >= 1\n"
            "  - services.manager_db.port: porta 0 fora do range valido (1-65535)\n"
            "  - services.manager_minio.mode deve ser 'local' ou 'external'\n"
            "  - services.alert_redis.host eh obrigatorio\n");
}

// Problems returns the bare texts, without the heading and dashes, and ProblemsError turns such a
// list into the same message Validate gives.
TEST(Validate, ProblemsAreTheSameListOneTextEach) {
  Config c = valid();
  EXPECT_TRUE(Problems(c).empty());
  c.Crypt.Key = "";
  // Cleared after the key, but expected first in the list.
  c.Version = "";
  c.Manager.HTTPSPort = 70000;
  const std::vector<std::string> want = {"version eh obrigatoria", "crypt.key eh obrigatoria",
                                         "manager.https_port: porta 70000 fora do range valido (1-65535)"};
  EXPECT_EQ(Problems(c), want);
  EXPECT_EQ(Validate(c).error().message(), ProblemsError(want).message());
}

// Tries both ends of the range and the nearest value outside each. The number is reported as
// given: 65536 would read 0 if it were cut to 16 bits first.
TEST(ValidatePort, Bounds) {
  EXPECT_TRUE(validatePort(1));
  EXPECT_TRUE(validatePort(65535));
  EXPECT_EQ(validatePort(0).error().message(), "porta 0 fora do range valido (1-65535)");
  EXPECT_EQ(validatePort(-1).error().message(), "porta -1 fora do range valido (1-65535)");
  EXPECT_EQ(validatePort(65536).error().message(), "porta 65536 fora do range valido (1-65535)");
}

// Two kinds of refusal are told apart. Text that cannot be parsed gives a message starting with
// parse and the quoted input; text that parses but lacks a scheme or host gives the other message.
TEST(ValidateURL, ParserErrorsAndMissingParts) {
  struct Case {
    std::string in, err;  // err empty: valid
  };
  for (const auto& c : std::vector<Case>{
           {"http://example.com", ""},
           {"https://user:pw@example.com:8443/a?b=c#d", ""},
           {"http://[::1]:80/", ""},
           {"HTTP://Example.com", ""},
           {"example.com", "URL deve ter scheme e host: example.com"},
           {"http://", "URL deve ter scheme e host: http://"},
           {"mailto:a@b", "URL deve ter scheme e host: mailto:a@b"},
           {"/just/path", "URL deve ter scheme e host: /just/path"},
           {":80", "parse \":80\": missing protocol scheme"},
           {"1host:80", "parse \"1host:80\": first path segment in URL cannot contain colon"},
           {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
           {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
           {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
           {"http://x\ty", "parse \"http://x\\ty\": net/url: invalid control character in URL"},
           {"http://x/%g1", "parse \"http://x/%g1\": invalid URL escape \"%g1\""},
           {"http://a^b@host", "parse \"http://a^b@host\": net/url: invalid userinfo"},
       }) {
    auto st = validateURL(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.err) << c.in;
    }
  }
}

// User and path are percent-decoded after the split: %40 becomes an at sign inside the user
// without ending it. The scheme is lowered, the port stays with the host, and query and fragment
// lose their leading marks.
TEST(ParseURL, SplitsTheParts) {
  auto u = ParseURL("HTTPS://us%40er@host.example:8443/a%20b?x=1#frag");
  // The lines below read through u, so a failed parse must end the test here.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "us@er");
  EXPECT_EQ(u->Host, "host.example:8443");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "frag");
}

}  // namespace
}  // namespace qor::config
