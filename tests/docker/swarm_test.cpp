// Reading the Swarm from Docker's JSON: the engine's own output as Docker
// 20.10 prints it, the refusals of what could turn into an option or a
// second word on the command line, and the commands the client runs.

#include "docker/swarm.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fakes/swarm_answers.hpp"

namespace qor::docker {
namespace {

using qor::testing::Failed;
using qor::testing::FakeNode;
using qor::testing::FakeRunner;
using qor::testing::Ok;

// Copied from a two-node Swarm of Debian 12's docker.io (20.10.24).
constexpr const char* kNodeLs =
    R"({"Availability":"Active","EngineVersion":"20.10.24+dfsg1","Hostname":"qor-a","ID":"r2xq0t7mbm3f5kq9wz1c8d4ve","ManagerStatus":"Leader","Self":true,"Status":"Ready","TLSStatus":"Ready"}
{"Availability":"Drain","EngineVersion":"20.10.24+dfsg1","Hostname":"qor-b","ID":"0p6lz3y8hsn4c7u2ajx5gk1wo","ManagerStatus":"","Self":false,"Status":"Down","TLSStatus":"Ready"}
)";
// Both nodes appear in the same order as in kNodeLs, but the second lacks ManagerStatus and has no
// labels, so the parser meets absent parts in real output too. In a raw string the \n inside
// TrustRoot stays a backslash and an n, which JSON decodes itself; real line breaks there would
// make the text invalid JSON.
constexpr const char* kNodeInspect = R"([
    {
        "ID": "r2xq0t7mbm3f5kq9wz1c8d4ve",
        "Version": {"Index": 31},
        "CreatedAt": "2026-02-17T12:00:00.1Z",
        "UpdatedAt": "2026-02-17T12:04:00.2Z",
        "Spec": {"Labels": {"qor.worker": "true", "zone": "a"}, "Role": "manager", "Availability": "active"},
        "Description": {
            "Hostname": "qor-a",
            "Platform": {"Architecture": "x86_64", "OS": "linux"},
            "Resources": {"NanoCPUs": 2000000000, "MemoryBytes": 4116484096},
            "Engine": {"EngineVersion": "20.10.24+dfsg1", "Plugins": [{"Type": "Network", "Name": "overlay"}]},
            "TLSInfo": {"TrustRoot": "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n"}
        },
        "Status": {"State": "ready", "Addr": "10.77.0.1"},
        "ManagerStatus": {"Leader": true, "Reachability": "reachable", "Addr": "10.77.0.1:2377"}
    },
    {
        "ID": "0p6lz3y8hsn4c7u2ajx5gk1wo",
        "Version": {"Index": 40},
        "CreatedAt": "2026-02-17T12:01:00.1Z",
        "UpdatedAt": "2026-02-17T12:09:00.2Z",
        "Spec": {"Labels": {}, "Role": "worker", "Availability": "drain"},
        "Description": {"Hostname": "qor-b", "Platform": {"Architecture": "x86_64", "OS": "linux"}},
        "Status": {"State": "down", "Message": "heartbeat failure", "Addr": "10.77.0.2"}
    }
]
)";

TEST(SwarmParse, TheEnginesOwnOutput) {
  // The list holds one JSON object per line, not an array, and the line break after the last
  // object must not produce a third entry.
  auto listed = ParseNodeList(kNodeLs);
  // ASSERT ends the test here, because dereferencing a failed result below would be undefined.
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed,
            (std::vector<NodeListEntry>{{"r2xq0t7mbm3f5kq9wz1c8d4ve", true}, {"0p6lz3y8hsn4c7u2ajx5gk1wo", false}}));

  auto nodes = ParseNodeInspect(kNodeInspect);
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  const SwarmNode& a = (*nodes)[0];
  EXPECT_EQ(a.ID, "r2xq0t7mbm3f5kq9wz1c8d4ve");
  EXPECT_EQ(a.Hostname, "qor-a");
  EXPECT_EQ(a.Role, "manager");
  EXPECT_EQ(a.State, "ready");
  EXPECT_EQ(a.Availability, "active");
  // The node reports both Leader true and Reachability "reachable"; leadership wins, so the field
  // reads "leader".
  EXPECT_EQ(a.ManagerStatus, "leader");
  EXPECT_EQ(a.Labels, (std::map<std::string, std::string>{{"qor.worker", "true"}, {"zone", "a"}}));
  EXPECT_TRUE(a.Worker());
  EXPECT_TRUE(a.Ready());
  const SwarmNode& b = (*nodes)[1];
  EXPECT_EQ(b.Role, "worker");
  EXPECT_EQ(b.State, "down");
  EXPECT_EQ(b.Availability, "drain");
  // A plain worker has no ManagerStatus object at all, and that becomes an empty string, not an
  // error.
  EXPECT_EQ(b.ManagerStatus, "");
  EXPECT_TRUE(b.Labels.empty());
  EXPECT_FALSE(b.Worker());
  EXPECT_FALSE(b.Ready());
}

// The worker label counts only with its value; a node takes tasks only when
// up and active.
TEST(SwarmParse, WorkerAndReadyTakeExactValues) {
  // The node starts out passing both checks, so each change below is the only reason for a
  // refusal.
  SwarmNode n{.State = "ready", .Availability = "active", .Labels = {{"qor.worker", "true"}}};
  EXPECT_TRUE(n.Worker() && n.Ready());
  for (const char* v : {"false", "True", "1", ""}) {
    n.Labels["qor.worker"] = v;
    EXPECT_FALSE(n.Worker()) << v;
  }
  // The value is right and only the key differs by its last letter, so the key must match whole,
  // not as a prefix.
  n.Labels = {{"qor.workers", "true"}};
  EXPECT_FALSE(n.Worker());
  // The first two pairs spoil only the availability and the other three only the state, so neither
  // condition can stand in for the other.
  for (auto [state, availability] : {std::pair{"ready", "drain"},
                                     {"ready", "pause"},
                                     {"down", "active"},
                                     {"unknown", "active"},
                                     {"disconnected", "active"}}) {
    n.State = state;
    n.Availability = availability;
    EXPECT_FALSE(n.Ready()) << state << " " << availability;
  }
}

TEST(SwarmParse, SwarmInfoStates) {
  // The whole SwarmInfo is compared, so a field left out of want must come back with its default.
  // The "Locked" case shows that the state is put into lower case.
  struct Case {
    std::string json;
    SwarmInfo want;
  } cases[] = {
      {qor::testing::SwarmInfoOutput("inactive"), {.LocalNodeState = "inactive"}},
      {qor::testing::SwarmInfoOutput("active", true, "r2xq0t7mbm3f5kq9wz1c8d4ve"),
       {.NodeID = "r2xq0t7mbm3f5kq9wz1c8d4ve", .LocalNodeState = "active", .ControlAvailable = true}},
      {qor::testing::SwarmInfoOutput("active", false, "0p6lz3y8hsn4c7u2ajx5gk1wo"),
       {.NodeID = "0p6lz3y8hsn4c7u2ajx5gk1wo", .LocalNodeState = "active"}},
      {qor::testing::SwarmInfoOutput("error", false, "", "rpc error: code = Unavailable"),
       {.LocalNodeState = "error", .Error = "rpc error: code = Unavailable"}},
      {R"({"LocalNodeState":"Locked"})", {.LocalNodeState = "locked"}},
  };
  for (const auto& c : cases) {
    auto info = ParseSwarmInfo(c.json);
    ASSERT_TRUE(info) << c.json << info.error().message();
    EXPECT_EQ(*info, c.want) << c.json;
  }
  // These are empty text, JSON of the wrong kind, an object without the state, a state that is a
  // number, and text that is not JSON. Each must be an error rather than a SwarmInfo with an empty
  // state.
  for (const char* bad : {"", "null", "[]", "{}", "{\"LocalNodeState\":7}", "<nil>"}) {
    EXPECT_FALSE(ParseSwarmInfo(bad)) << bad;
  }
}

// IDs are handed on to docker node inspect and update: anything but the
// engine's own form is refused before it gets there.
TEST(SwarmParse, ListRefusesIDsThatAreNotTheEngines) {
  // No output is a valid list of no nodes, not a failure.
  EXPECT_TRUE(ParseNodeList("")->empty());
  // The lines cover an option, a space, capitals, an empty and an absent ID, text after the
  // object, and no JSON at all. Length is not the reason for refusal: IDs as short as zz1 are
  // accepted in the client test below.
  for (const char* line : {R"({"ID":"--help","Self":false})", R"({"ID":"abc def"})", R"({"ID":"ABC"})", R"({"ID":""})",
                           R"({"Hostname":"x"})", R"({"ID":"abc","Self":true} trailing)", "not json"}) {
    EXPECT_FALSE(ParseNodeList(line)) << line;
  }
  // One bad ID fails the whole reply, and the message quotes it so that the node can be found.
  auto bad = ParseNodeInspect(R"([{"ID":"-x","Spec":{}}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "lendo os nos: ID invalido: \"-x\"");
}

TEST(SwarmParse, InspectToleratesMissingPartsAndKeepsOnlyTextLabels) {
  // The first node has null labels and neither Description nor Status; the second has a label that
  // is a boolean instead of text.
  auto nodes = ParseNodeInspect(R"([{"ID":"abc1","Spec":{"Labels":null}},
      {"ID":"abc2","Spec":{"Labels":{"qor.worker":true,"a":"b"},"Role":"Worker"}}])");
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_TRUE((*nodes)[0].Labels.empty());
  EXPECT_EQ((*nodes)[0].State, "");
  // The boolean is dropped, not turned into the text "true", which would have made this node a
  // worker.
  EXPECT_EQ((*nodes)[1].Labels, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_FALSE((*nodes)[1].Worker()) << "a label of another type is not the worker label";
  // Role is lowered from "Worker", yet Worker() above is false: it goes by the label and not by
  // the role in the Swarm.
  EXPECT_EQ((*nodes)[1].Role, "worker");
  // Inspect output must be a complete JSON array. Unlike the list, empty text is an error here.
  for (const char* bad : {"{}", "", "[1", "null"}) EXPECT_FALSE(ParseNodeInspect(bad)) << bad;
}

TEST(NodeName, OnlyNamesAndIDsPass) {
  for (const char* good : {"qor-b", "worker01", "node.example.com", "r2xq0t7mbm3f5kq9wz1c8d4ve", "r2x", "n_1", "A"}) {
    EXPECT_TRUE(CheckNodeName(good)) << good;
  }
  // This is the upper bound itself; the list below ends with the same name plus one letter, which
  // must fail.
  const std::string longest(kMaxNodeNameLength, 'a');
  EXPECT_TRUE(CheckNodeName(longest));
  // The elements are std::string so that "a\0b" can keep its zero byte through the explicit length
  // 3; as a C string it would end after "a", a valid name. The bytes \xc3\xb3 are an accented
  // letter in UTF-8, so only ASCII letters count.
  for (const std::string& bad :
       {std::string(""), std::string("-f"), std::string("--label-add=qor.worker=true"), std::string(".x"),
        std::string("a b"), std::string("a;rm -rf /"), std::string("$(id)"), std::string("a\nb"),
        std::string("n\xc3\xb3"), std::string("a/b"), std::string("a=b"), std::string("a\0b", 3), longest + "a"}) {
    EXPECT_FALSE(CheckNodeName(bad)) << base::Quote(bad);
  }
  // A leading dash gets its own explanation, while other bad characters get the list of what is
  // allowed.
  EXPECT_EQ(CheckNodeName("-f").error().message(), "nome de no invalido: \"-f\" (nao pode comecar com '-')");
  EXPECT_EQ(CheckNodeName("a;b").error().message(),
            "nome de no invalido: \"a;b\" (use o nome ou o ID do no: letras, numeros, '.', '_' e '-')");
}

TEST(NodeName, MatchesAsDockerDoes) {
  // Names and IDs collide on purpose: two nodes share a host name, two IDs share the prefix "0p6",
  // and the last node's host name is the first node's full ID.
  const std::vector<SwarmNode> nodes = {
      {.ID = "r2xq0t7mbm3f5kq9wz1c8d4ve", .Hostname = "qor-a"},
      {.ID = "0p6lz3y8hsn4c7u2ajx5gk1wo", .Hostname = "qor-b"},
      {.ID = "0p6z9y8hsn4c7u2ajx5gk1wo1", .Hostname = "qor-b"},  // left behind by an earlier join
      {.ID = "qor0a000000000000000000aa", .Hostname = "r2xq0t7mbm3f5kq9wz1c8d4ve"},
  };
  auto ids = [](const std::vector<const SwarmNode*>& found) {
    std::vector<std::string> out;
    for (const auto* n : found) out.push_back(n->ID);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(MatchNodes(nodes, "qor-a")), V{"r2xq0t7mbm3f5kq9wz1c8d4ve"});
  // Every node of that name is returned, in the order given, so a caller can tell that the name is
  // ambiguous. The extra parentheses keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(ids(MatchNodes(nodes, "qor-b")), (V{"0p6lz3y8hsn4c7u2ajx5gk1wo", "0p6z9y8hsn4c7u2ajx5gk1wo1"}));
  // The fourth character decides: "0p6l" fits one ID, while "0p6" below fits two.
  EXPECT_EQ(ids(MatchNodes(nodes, "0p6l")), V{"0p6lz3y8hsn4c7u2ajx5gk1wo"});
  EXPECT_EQ(ids(MatchNodes(nodes, "0p6")).size(), 2u);
  EXPECT_EQ(ids(MatchNodes(nodes, "r2xq0t7mbm3f5kq9wz1c8d4ve")), V{"r2xq0t7mbm3f5kq9wz1c8d4ve"}) << "an ID first";
  // The host names qor-a and qor-b begin with "qor" too but are not returned.
  EXPECT_EQ(ids(MatchNodes(nodes, "qor")), V{"qor0a000000000000000000aa"}) << "a prefix of an ID, not of a name";
  EXPECT_TRUE(MatchNodes(nodes, "qor-c").empty());
}

// Each element is one argument, so the template stays a single word despite its space.
const std::vector<std::string> kLs = {"docker", "node", "ls", "--format", "{{json .}}"};

TEST(SwarmClient, NodesAreListedThenInspectedAndSortedByName) {
  // The nodes are given with qor-b first, so the order checked below can only come from sorting.
  const std::vector<FakeNode> fake = {
      {.id = "zz1", .hostname = "qor-b", .labels = qor::testing::kWorkerLabels},
      {.id = "aa1", .hostname = "qor-a", .role = "manager", .leader = true, .self = true},
  };
  FakeRunner r;
  r.On(kLs, Ok(qor::testing::NodeLsOutput(fake)));
  // One inspect call takes the IDs of both nodes, in the order in which the list printed them.
  r.On({"docker", "node", "inspect", "zz1", "aa1"}, Ok(qor::testing::NodeInspectOutput(fake)));
  SwarmClient c(r);
  auto nodes = c.Nodes();
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].Hostname, "qor-a");
  // In the sample output above only the list has Self, not inspect, so Nodes() has to carry it
  // over to the inspected node.
  EXPECT_TRUE((*nodes)[0].Self);
  EXPECT_EQ((*nodes)[0].ManagerStatus, "leader");
  EXPECT_EQ((*nodes)[1].Hostname, "qor-b");
  EXPECT_FALSE((*nodes)[1].Self);
  EXPECT_TRUE((*nodes)[1].Worker());
  // Each recorded command must have a limit, the list as well as the inspect.
  for (const auto& call : r.calls) EXPECT_GT(call.timeout.count(), 0) << "a manager without quorum may never answer";
}

TEST(SwarmClient, TheEnginesRefusalIsInTheError) {
  FakeRunner r;
  // No reply is set up for inspect, since a failed list has to end Nodes() before it.
  r.On(kLs, Failed(1,
                   "Error response from daemon: This node is not a swarm manager. Worker nodes can't be used to view "
                   "or modify cluster state.\n"));
  SwarmClient c(r);
  auto nodes = c.Nodes();
  ASSERT_FALSE(nodes);
  // The message starts with the command that failed, followed by the engine's own text.
  EXPECT_TRUE(nodes.error().message().starts_with(
      "docker node ls: Error response from daemon: This node is not a swarm manager."))
      << nodes.error().message();
}

TEST(SwarmClient, LabelGoesOnAndOffByID) {
  FakeRunner r;
  // This shorter command answers both the adding and the removing form below.
  r.On({"docker", "node", "update"}, Ok());
  SwarmClient c(r);
  ASSERT_TRUE(c.SetWorkerLabel("r2xq0t7mbm3f5kq9wz1c8d4ve", true));
  ASSERT_TRUE(c.SetWorkerLabel("r2xq0t7mbm3f5kq9wz1c8d4ve", false));
  EXPECT_FALSE(c.SetWorkerLabel("--help", true));
  // The dash makes "qor-a" no ID, although CheckNodeName accepts it as a node name; this call
  // takes IDs only.
  EXPECT_FALSE(c.SetWorkerLabel("qor-a", true)) << "a host name is resolved to its ID first";
  // Exactly two commands ran, so both refused calls stopped before the runner. Adding takes
  // key=value, removing takes the key alone.
  EXPECT_EQ(r.Argvs(), (std::vector<std::vector<std::string>>{
                           {"docker", "node", "update", "--label-add", "qor.worker=true", "r2xq0t7mbm3f5kq9wz1c8d4ve"},
                           {"docker", "node", "update", "--label-rm", "qor.worker", "r2xq0t7mbm3f5kq9wz1c8d4ve"},
                       }));
}

TEST(SwarmClient, InfoAsksForTheSwarmSectionOnly) {
  FakeRunner r;
  // The template prints the Swarm object itself, so ParseSwarmInfo finds LocalNodeState at the top
  // level.
  r.On({"docker", "info", "--format", "{{json .Swarm}}"}, Ok(qor::testing::SwarmInfoOutput("inactive")));
  SwarmClient c(r);
  auto info = c.Info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->LocalNodeState, "inactive");
}

}  // namespace
}  // namespace qor::docker
