// `qorctl check` end to end: a real port held by this test, a real full
// tmpfs over /opt/qor inside the sandbox's namespace, and the JSON document
// read back by a JSON parser.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

// The row of `name` in the table: the text after the name's column.
std::string Row(const std::string& table, const std::string& name) {
  for (size_t pos = 0; pos < table.size();) {
    size_t end = table.find('\n', pos);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(pos, end - pos);
    if (line.rfind(name + "  ", 0) == 0) return line;
    pos = end + 1;
  }
  return "";
}

class CheckCommand : public CheckSandboxTest {
 protected:
  // The registry is a loopback one, so that no probe leaves this host.
  void WriteConfig(int64_t http_port, int64_t https_port, mode_t mode = 0600) {
    ASSERT_TRUE(registry_.ok());
    auto cfg = config::NewDefault();
    cfg.Crypt.Key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    cfg.Manager.HTTPPort = http_port;
    cfg.Manager.HTTPSPort = https_port;
    cfg.Platform.Registry = "127.0.0.1:" + std::to_string(registry_.port()) + "/qor";
    qor::testing::WriteConfig(sb_, cfg, mode);
  }

  TcpListener registry_{{.every_address = true}};
};

// A port nothing listens on: bound once by the kernel's choice, then let go.
int FreePort() {
  TcpListener p({.every_address = true});
  EXPECT_TRUE(p.ok());
  return p.port();
}

TEST_F(CheckCommand, ATakenPortFailsItsLineAndTheExitStatus) {
  TcpListener held({.every_address = true});
  ASSERT_TRUE(held.ok());
  const int unused = FreePort();
  WriteConfig(held.port(), unused);
  auto r = sb_.Run({"check", "manager"}, "", {{"CLICOLOR_FORCE", ""}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "VERIFICACAO")) << r.out;
  const std::string taken = Row(r.out, "porta http " + std::to_string(held.port()));
  EXPECT_TRUE(Has(taken, "  falha   em uso por outro programa")) << r.out;
  const std::string open = Row(r.out, "porta https " + std::to_string(unused));
  EXPECT_TRUE(Has(open, "  ok      livre")) << r.out;
  EXPECT_TRUE(Has(Row(r.out, "docker"), "versao 27.0.3")) << r.out;
  EXPECT_TRUE(Has(Row(r.out, "docker compose"), "versao 2.29.1")) << r.out;
  EXPECT_FALSE(Has(r.out, "\033[")) << "a pipe gets no colour";
  EXPECT_TRUE(Has(r.err, "Erro: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "verificacao(oes) falharam")) << r.err;
}

TEST_F(CheckCommand, AFullDiskUnderOptQorFails) {
  WriteConfig(80, 443);
  // /opt/qor becomes a small tmpfs, filled up, inside the run's namespace only.
  const std::string script =
      "set -e\n"
      "mkdir -p /opt/qor\n"
      "mount -t tmpfs -o size=1m tmpfs /opt/qor\n"
      "cat /dev/zero > /opt/qor/fill 2>/dev/null || true\n"
      "exec \"$@\"\n";
  auto r = sb_.RunArgv(sb_.CommandLineVia({"bash", "-c", script, "full-disk"}, {"check", "database", "--json"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["stacks"], nlohmann::json::array({"database"}));
  bool seen = false;
  for (const auto& c : doc["checks"]) {
    if (c["id"] != "disk.qor") continue;
    seen = true;
    EXPECT_EQ(c["name"], "disco /opt/qor") << c.dump();
    EXPECT_EQ(c["level"], "fail") << c.dump();
    EXPECT_EQ(c["level_text"], "falha") << c.dump();
    EXPECT_TRUE(Has(c["reason"].get<std::string>(), "0.0 GiB livres (minimo 2.0 GiB)")) << c.dump();
  }
  EXPECT_TRUE(seen) << r.out;
  EXPECT_TRUE(Has(r.err, "Erro: ")) << "the failure goes to standard error, the document stays whole";
}

TEST_F(CheckCommand, JSONListsEveryLineWithItsLevel) {
  WriteConfig(80, 443);
  auto r = sb_.Run({"check", "s3", "--json"});
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_TRUE(doc["checks"].is_array());
  std::vector<std::string> names;
  std::map<std::string, std::string> name_of;  // id -> the operator's text
  size_t failures = 0;
  const std::map<std::string, std::string> words = {{"ok", "ok"}, {"warn", "aviso"}, {"fail", "falha"}};
  for (const auto& c : doc["checks"]) {
    names.push_back(c["name"].get<std::string>());
    name_of[c["id"].get<std::string>()] = c["name"].get<std::string>();
    const std::string level = c["level"].get<std::string>();
    ASSERT_TRUE(words.contains(level)) << level;
    EXPECT_EQ(c["level_text"], words.at(level)) << c.dump();
    if (level == "fail") ++failures;
    EXPECT_FALSE(c["reason"].get<std::string>().empty()) << c.dump();
  }
  EXPECT_EQ(doc["failures"].get<size_t>(), failures);
  EXPECT_EQ(doc["ok"].get<bool>(), failures == 0);
  EXPECT_EQ(r.exit_code, failures == 0 ? 0 : 1) << r.err;
  const std::map<std::string, std::string> want = {
      {"host.root", "root"},
      {"host.os", "distribuicao"},
      {"docker.version", "docker"},
      {"docker.compose", "docker compose"},
      {"docker.daemon", "daemon docker"},
      {"disk.qor", "disco /opt/qor"},
      {"disk.docker", "disco docker /var/lib/docker"},
      {"host.memory", "memoria"},
      {"host.cpus", "cpus"},
      {"registry.dns", "registry dns"},
      {"registry.local", "registry local"},
      {"config.file", "arquivo de configuracao"},
  };
  for (const auto& [id, name] : want) EXPECT_EQ(name_of[id], name) << id << "\n" << r.out;
  EXPECT_EQ(name_of.size(), doc["checks"].size()) << "two lines with one id\n" << r.out;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/var/log")) << "check passes no prerequisite gate: it creates nothing";
  // The s3 stack publishes no balancer ports.
  for (const auto& n : names) EXPECT_EQ(n.rfind("porta", 0), std::string::npos) << n;
}

// The configuration file holds every secret: readable by others is a
// failure; the loopback registry is reached over TCP without DNS.
TEST_F(CheckCommand, ConfigurationFileReadableByOthersFails) {
  for (mode_t mode : {0600, 0640, 0604}) {
    WriteConfig(FreePort(), FreePort(), mode);
    auto r = sb_.Run({"check", "database", "--json"});
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    std::string file_level, registry_level, registry_reason;
    for (const auto& c : doc["checks"]) {
      if (c["id"] == "config.file") file_level = c["level"].get<std::string>();
      if (c["id"] == "registry.local") {
        registry_level = c["level"].get<std::string>();
        registry_reason = c["reason"].get<std::string>();
      }
    }
    EXPECT_EQ(file_level, mode == 0600 ? "ok" : "fail") << mode << "\n" << r.out;
    EXPECT_EQ(registry_level, "ok") << r.out;
    EXPECT_TRUE(Has(registry_reason, "127.0.0.1:" + std::to_string(registry_.port()) + " aceita conexoes")) << r.out;
    if (mode != 0600) {
      EXPECT_EQ(r.exit_code, 1);
    }
  }
}

TEST_F(CheckCommand, ATakenPortInJSON) {
  TcpListener held({.every_address = true});
  ASSERT_TRUE(held.ok());
  WriteConfig(held.port(), FreePort());
  auto r = sb_.Run({"check", "manager", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  nlohmann::json http, https;
  for (const auto& c : doc["checks"]) {
    if (c["id"] == "port.http") http = c;
    if (c["id"] == "port.https") https = c;
  }
  EXPECT_EQ(http["level"], "fail") << r.out;
  EXPECT_EQ(http["name"], "porta http " + std::to_string(held.port())) << r.out;
  EXPECT_EQ(http["reason"], "em uso por outro programa") << r.out;
  EXPECT_EQ(https["level"], "ok") << r.out;
}

// With --json a failure is a JSON document on standard output as well as the
// "Erro:" line and the exit status, parser errors included.
TEST_F(CheckCommand, ErrorsUnderJSONAreDocumentsToo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"check", "everything", "--json"}, "componente desconhecido: 'everything'"},
      {{"check", "--json", "--bogus"}, "opcao desconhecida: --bogus"},
      {{"--skip-prereqs", "status", "--json", "--config", "/nonexistent/qor.yml"}, "/nonexistent/qor.yml"},
  };
  for (const auto& c : cases) {
    auto r = sb_.Run(c.args);
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.exit_code, 1);
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["ok"], false);
    const std::string error = doc["error"].get<std::string>();
    EXPECT_TRUE(Has(error, c.error)) << error;
    EXPECT_TRUE(Has(r.err, "Erro: " + error)) << "the same text on standard error";
  }
  // Without --json standard output stays empty.
  auto r = sb_.Run({"check", "everything"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Erro: componente desconhecido: 'everything'")) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace
}  // namespace qor::testing
