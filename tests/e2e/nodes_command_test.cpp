// `qorctl nodes` and `qorctl nodes label` end to end against a recording
// docker stand-in that answers as a Swarm manager's engine, and config
// get/set of the two keys that choose and size the worker tier on Swarm.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/swarm_answers.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

const std::vector<FakeNode> kNodes = {
    {.id = "r2xq0t7mbm3f5kq9wz1c8d4ve", .hostname = "qor-a", .role = "manager", .leader = true, .self = true},
    {.id = "0p6lz3y8hsn4c7u2ajx5gk1wo", .hostname = "qor-b", .labels = kWorkerLabels},
    {.id = "k1m2n3b4v5c6x7z8l9j0h1g2f",
     .hostname = "qor-c",
     .state = "down",
     .availability = "drain",
     .labels = {{"zone", "b"}}},
};

// A docker that passes the prerequisite gate and answers the Swarm's
// questions with `info` (its Swarm section) and `nodes`.
std::string swarmDocker(const std::string& info, const std::vector<FakeNode>& nodes = kNodes) {
  return "case \"$1 $2\" in\n"
         "  'info --format')\n"
         "    [[ \"$3\" == '{{json .Swarm}}' ]] || { echo /var/lib/docker; exit 0; }\n"
         "    cat <<'QOR_END'\n" +
         info +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "  'compose version') echo 2.29.1; exit 0 ;;\n"
         "  'node ls') cat <<'QOR_END'\n" +
         NodeLsOutput(nodes) +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "  'node inspect') cat <<'QOR_END'\n" +
         NodeInspectOutput(nodes) +
         "QOR_END\n"
         "    exit 0 ;;\n"
         "esac\n"
         "exit 0\n";
}

// A pipe without forced colour: the marks come without their codes.
const std::map<std::string, std::string> kPlain = {{"CLICOLOR_FORCE", ""}};

class NodesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.WriteHostFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    manager();
  }
  void manager() { sb_.AddFake("docker", swarmDocker(SwarmInfoOutput("active", true, kNodes[0].id))); }
  // The calls that read or change nodes.
  std::vector<std::string> nodeCalls() {
    std::vector<std::string> out;
    for (const auto& c : sb_.Calls("docker")) {
      if (c.starts_with("docker node ")) out.push_back(c);
    }
    return out;
  }
  Sandbox sb_;
};

TEST_F(NodesCommand, ListsEveryNodeAsATable) {
  auto r = sb_.Run({"nodes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NOME     ID                         PAPEL            ESTADO  DISPONIBILIDADE  ROTULOS\n"
            "qor-a *  r2xq0t7mbm3f5kq9wz1c8d4ve  manager (lider)  ready   active           -\n"
            "qor-b    0p6lz3y8hsn4c7u2ajx5gk1wo  worker           ready   active           qor.worker=true\n"
            "qor-c    k1m2n3b4v5c6x7z8l9j0h1g2f  worker           down    drain            zone=b\n");
  EXPECT_EQ(nodeCalls(), (std::vector<std::string>{
                             "docker node ls --format \\{\\{json\\ .\\}\\}",
                             "docker node inspect r2xq0t7mbm3f5kq9wz1c8d4ve 0p6lz3y8hsn4c7u2ajx5gk1wo "
                             "k1m2n3b4v5c6x7z8l9j0h1g2f",
                         }));
  EXPECT_FALSE(sb_.HostExists("/opt/qor")) << "a listing leaves nothing on the host";
  // --quiet keeps what was asked for.
  auto quiet = sb_.Run({"-q", "nodes"});
  EXPECT_EQ(quiet.out, r.out);
}

TEST_F(NodesCommand, JSONHasEveryField) {
  auto r = sb_.Run({"nodes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_EQ(doc["nodes"].size(), 3u) << r.out;
  EXPECT_EQ(doc["nodes"][0], nlohmann::json::parse(R"({"id":"r2xq0t7mbm3f5kq9wz1c8d4ve","name":"qor-a",
      "role":"manager","manager_status":"leader","state":"ready","availability":"active","labels":{},
      "worker":false,"ready":true,"self":true})"));
  EXPECT_EQ(doc["nodes"][1]["labels"], nlohmann::json::parse(R"({"qor.worker":"true"})"));
  EXPECT_EQ(doc["nodes"][1]["worker"], true);
  EXPECT_EQ(doc["nodes"][2]["state"], "down");
  EXPECT_EQ(doc["nodes"][2]["availability"], "drain");
  EXPECT_EQ(doc["nodes"][2]["ready"], false);
}

TEST_F(NodesCommand, LabelGoesOnAndOffByTheNodesID) {
  auto add = sb_.Run({"nodes", "label", "qor-c", "worker"}, "", kPlain);
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "✓ Rotulo qor.worker=true adicionado ao no qor-c.\n");
  EXPECT_EQ(nodeCalls().back(), "docker node update --label-add qor.worker=true k1m2n3b4v5c6x7z8l9j0h1g2f");

  sb_.ClearCalls();
  auto rm = sb_.Run({"nodes", "label", "qor-b", "worker", "--remove"}, "", kPlain);
  ASSERT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(rm.out, "✓ Rotulo qor.worker removido do no qor-b.\n");
  EXPECT_EQ(nodeCalls().back(), "docker node update --label-rm qor.worker 0p6lz3y8hsn4c7u2ajx5gk1wo");

  // By a prefix of its ID, as Docker takes it.
  sb_.ClearCalls();
  auto by_id = sb_.Run({"nodes", "label", "k1m2", "worker"}, "", kPlain);
  ASSERT_EQ(by_id.exit_code, 0) << by_id.err;
  EXPECT_EQ(by_id.out, "✓ Rotulo qor.worker=true adicionado ao no k1m2 (k1m2n3b4v5c6x7z8l9j0h1g2f).\n");
  EXPECT_EQ(nodeCalls().back(), "docker node update --label-add qor.worker=true k1m2n3b4v5c6x7z8l9j0h1g2f");
}

// A label already as asked changes nothing (Docker would refuse to take off
// a label that is not there).
TEST_F(NodesCommand, ALabelAlreadyAsAskedIsLeftAlone) {
  auto add = sb_.Run({"nodes", "label", "qor-b", "worker"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "O no qor-b ja tem o rotulo qor.worker=true.\n");
  auto rm = sb_.Run({"nodes", "label", "qor-c", "worker", "--remove"});
  ASSERT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(rm.out, "O no qor-c nao tem o rotulo qor.worker.\n");
  for (const auto& c : nodeCalls()) EXPECT_FALSE(c.starts_with("docker node update")) << c;
}

// The node name is outside input for docker's command line: what could be
// read as an option or is no node name is refused before docker is asked
// anything about nodes.
TEST_F(NodesCommand, HostileNamesNeverReachDocker) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"nodes", "label", "--", "-x", "worker"}, "Erro: nome de no invalido: \"-x\" (nao pode comecar com '-')\n"},
      {{"nodes", "label", "--", "--label-add=evil=1", "worker"},
       "Erro: nome de no invalido: \"--label-add=evil=1\" (nao pode comecar com '-')\n"},
      {{"nodes", "label", "qor-b;reboot", "worker"},
       "Erro: nome de no invalido: \"qor-b;reboot\" (use o nome ou o ID do no: letras, numeros, '.', '_' e '-')\n"},
      {{"nodes", "label", "$(id)", "worker"},
       "Erro: nome de no invalido: \"$(id)\" (use o nome ou o ID do no: letras, numeros, '.', '_' e '-')\n"},
      {{"nodes", "label", "qor-b\nqor-c", "worker"},
       "Erro: nome de no invalido: \"qor-b\\nqor-c\" (use o nome ou o ID do no: letras, numeros, '.', '_' e '-')\n"},
      {{"nodes", "label", "-x", "worker"},
       "Erro: opcao curta desconhecida: 'x' em -x\nUso: qorctl nodes label NODE worker|worker-data [flags]\n"
       "Veja 'qorctl nodes label --help'.\n"},
      {{"nodes", "label", "qor-b", "admin"},
       "Erro: rotulo desconhecido: \"admin\" (os rotulos disponiveis sao worker e worker-data)\n"},
  };
  for (const auto& c : cases) {
    sb_.ClearCalls();
    auto r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(nodeCalls().empty()) << base::Join(c.args, " ");
  }
}

TEST_F(NodesCommand, UnknownAndAmbiguousNodesAreRefused) {
  auto unknown = sb_.Run({"nodes", "label", "qor-z", "worker"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Erro: no nao encontrado no Swarm: qor-z (veja 'qorctl nodes')\n");

  // A node that joined again leaves its old entry behind under the same name.
  std::vector<FakeNode> twice = kNodes;
  twice.push_back({.id = "z9y8x7w6v5u4t3s2r1q0p9o8n", .hostname = "qor-b", .state = "down"});
  sb_.AddFake("docker", swarmDocker(SwarmInfoOutput("active", true, kNodes[0].id), twice));
  auto ambiguous = sb_.Run({"nodes", "label", "qor-b", "worker", "--remove"});
  EXPECT_EQ(ambiguous.exit_code, 1);
  EXPECT_EQ(ambiguous.err,
            "Erro: qor-b corresponde a 2 nos (0p6lz3y8hsn4c7u2ajx5gk1wo, z9y8x7w6v5u4t3s2r1q0p9o8n); use o ID do no\n");
  for (const auto& c : nodeCalls()) EXPECT_FALSE(c.starts_with("docker node update")) << c;
}

// Only a manager knows the Swarm's nodes: elsewhere the command says what to
// run instead of passing on Docker's refusal.
TEST_F(NodesCommand, OutsideAManagerTheCommandToRun) {
  struct Case {
    std::string info;
    std::string err;
  };
  const Case cases[] = {
      {SwarmInfoOutput("inactive"),
       "Erro: este host nao faz parte de um Swarm; execute: docker swarm init --advertise-addr <endereco deste "
       "host>\n"},
      {SwarmInfoOutput("active", false, "0p6lz3y8hsn4c7u2ajx5gk1wo"),
       "Erro: este host e um worker do Swarm, nao um manager; rode o qorctl num manager ou, num manager, execute: "
       "docker node promote 0p6lz3y8hsn4c7u2ajx5gk1wo\n"},
  };
  for (const auto& c : cases) {
    sb_.AddFake("docker", swarmDocker(c.info));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"nodes"}, std::vector<std::string>{"nodes", "label", "qor-b", "worker"}}) {
      sb_.ClearCalls();
      auto r = sb_.Run(args);
      EXPECT_EQ(r.exit_code, 1) << base::Join(args, " ");
      EXPECT_EQ(r.err, c.err) << base::Join(args, " ");
      EXPECT_TRUE(nodeCalls().empty()) << base::Join(args, " ");
    }
  }
  // Under --json the failure is a document too.
  auto json = sb_.Run({"nodes", "--json"});
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  EXPECT_EQ(doc["ok"], false);
}

// The two keys of the worker tier on Swarm: read with their defaults from a
// file that has neither, written only once changed, and refused values
// leave the file as it was.
TEST_F(NodesCommand, ConfigGetAndSetOfTheSwarmKeys) {
  config::Config c = config::NewDefault();
  c.Crypt.Key = "k3y-0123456789abcdef";
  c.Tenant.Slug = "acme";
  const std::string path = "/opt/qor/etc/qor.yml";
  sb_.WriteHostFile(path, config::Marshal(c).value(), 0600);
  const std::string before = sb_.ReadHostFile(path);
  EXPECT_FALSE(Has(before, "orchestrator")) << before;

  auto get = [&](const std::string& key) {
    auto r = sb_.Run({"config", "get", key});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(get("platform.orchestrator"), "compose\n");
  EXPECT_EQ(get("worker.replicas"), "1\n");

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused refused[] = {
      {{"config", "set", "worker.replicas", "0"}, "Erro: definindo worker.replicas: replicas deve ser >= 1\n"},
      {{"config", "set", "worker.replicas", "--", "-1"}, "Erro: definindo worker.replicas: replicas deve ser >= 1\n"},
      {{"config", "set", "worker.replicas", "abc"},
       "Erro: definindo worker.replicas: valor deve ser numerico: \"abc\" nao e um numero inteiro\n"},
      {{"config", "set", "platform.orchestrator", "k8s"},
       "Erro: definindo platform.orchestrator: orchestrator deve ser 'compose' ou 'swarm'\n"},
  };
  for (const auto& r : refused) {
    auto run = sb_.Run(r.args);
    EXPECT_EQ(run.exit_code, 1) << base::Join(r.args, " ");
    EXPECT_EQ(run.err, r.err) << base::Join(r.args, " ");
    EXPECT_EQ(sb_.ReadHostFile(path), before) << base::Join(r.args, " ");
  }

  auto swarm = sb_.Run({"config", "set", "platform.orchestrator", "swarm"});
  ASSERT_EQ(swarm.exit_code, 0) << swarm.err;
  EXPECT_TRUE(swarm.out.starts_with("platform.orchestrator = swarm\n")) << swarm.out;
  auto replicas = sb_.Run({"config", "set", "worker.replicas", "3"});
  ASSERT_EQ(replicas.exit_code, 0) << replicas.err;
  EXPECT_EQ(get("platform.orchestrator"), "swarm\n");
  EXPECT_EQ(get("worker.replicas"), "3\n");
  const std::string after = sb_.ReadHostFile(path);
  EXPECT_TRUE(Has(after, "    vulndb_api_url: https://vulndb.qorvane.io\n    orchestrator: swarm\ntenant:\n")) << after;
  EXPECT_TRUE(Has(after, "    self_threads: 3\n    replicas: 3\nalert_report:\n")) << after;

  // Back to the defaults, the file is again the one a single-host install wrote.
  ASSERT_EQ(sb_.Run({"config", "set", "platform.orchestrator", "compose"}).exit_code, 0);
  ASSERT_EQ(sb_.Run({"config", "set", "worker.replicas", "1"}).exit_code, 0);
  EXPECT_EQ(sb_.ReadHostFile(path), before);
}

}  // namespace
}  // namespace qor::testing
