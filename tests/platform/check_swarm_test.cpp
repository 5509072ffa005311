// The Swarm lines of check: what the engine says about this node and the
// Swarm's nodes, and the verdict and command each situation gets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/check.hpp"

namespace qor::platform {
namespace {

using docker::SwarmInfo;
using docker::SwarmNode;

struct ManagerCase {
  const char* what;
  Result<SwarmInfo> info;
  CheckLevel level;
  std::string reason;
};

TEST(SwarmManagerLine, EachStateOfThisNode) {
  const ManagerCase cases[] = {
      {"not in a swarm", SwarmInfo{.LocalNodeState = "inactive"}, CheckLevel::Fail,
       "este host nao faz parte de um Swarm; execute: docker swarm init --advertise-addr <endereco deste host>"},
      {"a worker, not a manager", SwarmInfo{.NodeID = "0p6lz3y8hsn4c7u2ajx5gk1wo", .LocalNodeState = "active"},
       CheckLevel::Fail,
       "este host e um worker do Swarm, nao um manager; rode o qorctl num manager ou, num manager, execute: docker "
       "node promote 0p6lz3y8hsn4c7u2ajx5gk1wo"},
      {"a manager",
       SwarmInfo{.NodeID = "r2xq0t7mbm3f5kq9wz1c8d4ve", .LocalNodeState = "active", .ControlAvailable = true},
       CheckLevel::Ok, "este host e um manager ativo do Swarm"},
      {"locked", SwarmInfo{.LocalNodeState = "locked"}, CheckLevel::Fail,
       "o Swarm deste host esta bloqueado (autolock); execute: docker swarm unlock"},
      {"joining", SwarmInfo{.LocalNodeState = "pending"}, CheckLevel::Fail,
       "a entrada deste host no Swarm nao terminou (estado pending); confira a rede ate o manager (porta 2377) e veja: "
       "docker info"},
      {"in error", SwarmInfo{.LocalNodeState = "error", .Error = "rpc error: code = Unavailable"}, CheckLevel::Fail,
       "o Swarm deste host esta com erro: rpc error: code = Unavailable; veja: docker info"},
      {"a control flag on an inactive node is no manager",
       SwarmInfo{.LocalNodeState = "inactive", .ControlAvailable = true}, CheckLevel::Fail,
       "este host nao faz parte de um Swarm; execute: docker swarm init --advertise-addr <endereco deste host>"},
      {"a state this release does not know", SwarmInfo{.LocalNodeState = "frozen", .ControlAvailable = true},
       CheckLevel::Fail, "estado do Swarm desconhecido: frozen; veja: docker info"},
      {"the engine does not answer",
       Result<SwarmInfo>(Fail(Error("docker info: Cannot connect to the Docker daemon: exit status 1"))),
       CheckLevel::Fail,
       "nao foi possivel ler o estado do Swarm: docker info: Cannot connect to the Docker daemon: exit status 1"},
  };
  for (const auto& c : cases) {
    const CheckResult r = SwarmManagerLine(c.info);
    EXPECT_EQ(r.id, "swarm.manager") << c.what;
    EXPECT_EQ(r.name, "swarm") << c.what;
    EXPECT_EQ(r.level, c.level) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    if (c.info) {
      EXPECT_EQ(SwarmManagerProblem(*c.info).empty(), c.level == CheckLevel::Ok) << c.what;
    }
  }
}

SwarmNode node(std::string id, std::string host, bool worker, std::string state = "ready",
               std::string availability = "active") {
  SwarmNode n{.ID = std::move(id),
              .Hostname = std::move(host),
              .Role = "worker",
              .State = std::move(state),
              .Availability = std::move(availability)};
  if (worker) n.Labels["qor.worker"] = "true";
  return n;
}

struct WorkersCase {
  const char* what;
  Result<std::vector<SwarmNode>> nodes;
  CheckLevel level;
  std::string reason;
};

TEST(SwarmWorkersLine, HowManyLabelledNodesAreReady) {
  const WorkersCase cases[] = {
      {"no node labelled", std::vector<SwarmNode>{node("aaa1", "qor-a", false), node("bbb1", "qor-b", false)},
       CheckLevel::Fail,
       "nenhum no tem o rotulo qor.worker=true; execute: qorctl nodes label <no> worker (nos: qor-a, qor-b)"},
      {"a label with another value is no worker label", std::vector<SwarmNode>{[] {
         auto n = node("aaa1", "qor-a", false);
         n.Labels["qor.worker"] = "false";
         return n;
       }()},
       CheckLevel::Fail,
       "nenhum no tem o rotulo qor.worker=true; execute: qorctl nodes label <no> worker (nos: qor-a)"},
      {"every labelled node ready",
       std::vector<SwarmNode>{node("aaa1", "qor-a", false), node("bbb1", "qor-b", true), node("ccc1", "qor-c", true)},
       CheckLevel::Ok, "2 no(s) com o rotulo qor.worker=true, todos prontos: qor-b, qor-c"},
      {"some ready, one labelled but down",
       std::vector<SwarmNode>{node("bbb1", "qor-b", true), node("ccc1", "qor-c", true, "down")}, CheckLevel::Warn,
       "1 de 2 nos com o rotulo qor.worker=true prontos; fora: qor-c (down); confira o Docker em qor-c (no proprio "
       "no: systemctl status docker)"},
      {"the only labelled node down",
       std::vector<SwarmNode>{node("aaa1", "qor-a", false), node("bbb1", "qor-b", true, "down")}, CheckLevel::Fail,
       "1 no(s) com o rotulo qor.worker=true, nenhum pronto: qor-b (down); confira o Docker em qor-b (no proprio no: "
       "systemctl status docker)"},
      {"labelled nodes drained, paused or gone",
       std::vector<SwarmNode>{node("bbb1", "qor-b", true, "ready", "drain"),
                              node("ccc1", "qor-c", true, "ready", "pause"),
                              node("ddd1", "qor-d", true, "disconnected")},
       CheckLevel::Fail,
       "3 no(s) com o rotulo qor.worker=true, nenhum pronto: qor-b (drain), qor-c (pause), qor-d (disconnected); "
       "execute: docker node update --availability active qor-b e docker node update --availability active qor-c; "
       "confira o Docker em qor-d (no proprio no: systemctl status docker)"},
      // Two nodes of one name (the second left behind by an earlier join)
      // and a name no command line should carry are named by their IDs.
      {"names that cannot go on a command line",
       std::vector<SwarmNode>{node("aaa1", "qor-b", true, "down"), node("bbb1", "qor-b", true),
                              node("ccc1", "-x; reboot", true, "ready", "drain")},
       CheckLevel::Warn,
       "1 de 3 nos com o rotulo qor.worker=true prontos; fora: aaa1 (down), ccc1 (drain); execute: docker node update "
       "--availability active ccc1; confira o Docker em aaa1 (no proprio no: systemctl status docker)"},
      {"the list cannot be read",
       Result<std::vector<SwarmNode>>(Fail(Error("docker node ls: context deadline exceeded: exit status 1"))),
       CheckLevel::Fail,
       "nao foi possivel listar os nos do Swarm: docker node ls: context deadline exceeded: exit status 1"},
  };
  for (const auto& c : cases) {
    const CheckResult r = SwarmWorkersLine(c.nodes);
    EXPECT_EQ(r.id, "swarm.workers") << c.what;
    EXPECT_EQ(r.name, "nos worker") << c.what;
    EXPECT_EQ(r.level, c.level) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
  }
}

TEST(SwarmWorkersLine, ALongListIsCut) {
  std::vector<SwarmNode> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(node(fmt::format("id{}", i), fmt::format("n{}", i), false));
  const CheckResult r = SwarmWorkersLine(nodes);
  EXPECT_EQ(r.reason,
            "nenhum no tem o rotulo qor.worker=true; execute: qorctl nodes label <no> worker (nos: n0, n1, n2, n3, n4, "
            "n5, n6, n7 e mais 2)");
}

}  // namespace
}  // namespace qor::platform
