#pragma once
// What a Swarm manager's engine prints for the commands this tool asks of
// it, built from a short description of each node: the JSON lines of
// `docker node ls --format '{{json .}}'`, the array of `docker node
// inspect` and the Swarm section of `docker info`, in the forms Docker
// 20.10 prints them (node ls capitalises its words; inspect does not).

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::testing {

struct FakeNode {
  std::string id;
  std::string hostname;
  std::string role = "worker";
  std::string state = "ready";
  std::string availability = "active";
  bool leader = false;
  bool self = false;
  std::map<std::string, std::string> labels;
};

// The worker label as `qorctl nodes label NODE worker` puts it.
inline const std::map<std::string, std::string> kWorkerLabels = {{"qor.worker", "true"}};

inline std::string Capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

inline std::string NodeLsOutput(const std::vector<FakeNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    nlohmann::ordered_json j = {
        {"Availability", Capitalised(n.availability)},
        {"EngineVersion", "20.10.24+dfsg1"},
        {"Hostname", n.hostname},
        {"ID", n.id},
        {"ManagerStatus", n.role == "manager" ? (n.leader ? "Leader" : "Reachable") : ""},
        {"Self", n.self},
        {"Status", Capitalised(n.state)},
        {"TLSStatus", "Ready"},
    };
    out += j.dump() + "\n";
  }
  return out;
}

inline std::string NodeInspectOutput(const std::vector<FakeNode>& nodes) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& n : nodes) {
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (const auto& [k, v] : n.labels) labels[k] = v;
    nlohmann::ordered_json j = {
        {"ID", n.id},
        {"Version", {{"Index", 42}}},
        {"CreatedAt", "2026-02-17T12:00:00.000000000Z"},
        {"UpdatedAt", "2026-02-17T12:05:00.000000000Z"},
        {"Spec", {{"Labels", labels}, {"Role", n.role}, {"Availability", n.availability}}},
        {"Description",
         {{"Hostname", n.hostname},
          {"Platform", {{"Architecture", "x86_64"}, {"OS", "linux"}}},
          {"Resources", {{"NanoCPUs", 2000000000}, {"MemoryBytes", 4116484096}}},
          {"Engine", {{"EngineVersion", "20.10.24+dfsg1"}}}}},
        {"Status", {{"State", n.state}, {"Addr", "10.77.0.1"}}},
    };
    if (n.role == "manager") {
      j["ManagerStatus"] = {{"Leader", n.leader}, {"Reachability", "reachable"}, {"Addr", "10.77.0.1:2377"}};
    }
    arr.push_back(std::move(j));
  }
  return arr.dump(4) + "\n";
}

// The Swarm section of `docker info` ({{json .Swarm}}).
inline std::string SwarmInfoOutput(const std::string& state, bool manager = false, const std::string& node_id = "",
                                   const std::string& error = "") {
  nlohmann::ordered_json j = {
      {"NodeID", node_id},       {"NodeAddr", state == "inactive" ? "" : "10.77.0.1"},
      {"LocalNodeState", state}, {"ControlAvailable", manager},
      {"Error", error},          {"RemoteManagers", nullptr},
  };
  if (manager) {
    j["RemoteManagers"] = nlohmann::ordered_json::array({{{"NodeID", node_id}, {"Addr", "10.77.0.1:2377"}}});
    j["Nodes"] = 2;
    j["Managers"] = 1;
  }
  return j.dump() + "\n";
}

// One service of a stack as `docker stack services --format '{{json .}}'`
// prints it, and one task as `docker stack ps --no-trunc --format
// '{{json .}}'` prints it (Docker 20.10: the states capitalised, the
// current state followed by how long ago).
struct FakeService {
  std::string name;  // qor-worker_worker-agent
  int running = 1;
  int desired = 1;
  std::string image = "registry.example/qorvane/worker-agent:1.0";
};

struct FakeTask {
  std::string name;  // qor-worker_worker-agent.1
  std::string node;
  std::string state = "running";  // the engine's word, lower case
  std::string desired = "running";
  std::string error;
  std::string id;  // made from the name when empty
  std::string image = "registry.example/qorvane/worker-agent:1.0";
};

inline std::string StackServicesOutput(const std::vector<FakeService>& services) {
  std::string out;
  for (const auto& s : services) {
    nlohmann::ordered_json j = {
        {"ID", "svc" + std::to_string(out.size())},
        {"Image", s.image + "@sha256:4f1c2a9e0b7d4e369a517c3d2e8f6b104f1c2a9e0b7d4e369a517c3d2e8f6b10"},
        {"Mode", "replicated"},
        {"Name", s.name},
        {"Ports", ""},
        {"Replicas", std::to_string(s.running) + "/" + std::to_string(s.desired)},
    };
    out += j.dump() + "\n";
  }
  return out;
}

inline std::string StackPsOutput(const std::vector<FakeTask>& tasks) {
  std::string out;
  int n = 0;
  for (const auto& t : tasks) {
    std::string id = t.id;
    if (id.empty()) id = "task" + std::to_string(++n) + "abcdefghijklmnopqrst";
    nlohmann::ordered_json j = {
        {"CurrentState", Capitalised(t.state) + " 12 seconds ago"},
        {"DesiredState", Capitalised(t.desired)},
        {"Error", t.error},
        {"ID", id},
        {"Image", t.image},
        {"Name", t.name},
        {"Node", t.node},
        {"Ports", ""},
    };
    out += j.dump() + "\n";
  }
  return out;
}

}  // namespace qor::testing
