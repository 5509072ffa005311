/*
 * Asks the docker command line about the Swarm, turns its JSON into plain structs, and sets or
 * clears two labels on a node. The client methods run a command, word a failed one as an error,
 * and hand the output of the reading commands to the Parse functions, which need no engine.
 * Listing nodes takes two commands: the first gives the IDs and tells which node is this engine,
 * the second gives the details, and the results are joined by ID. IDs are checked before they go
 * back onto a command line.
 */
#include "docker/swarm.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "docker/engine_calls.hpp"

namespace qor::docker {

namespace {

// A manager that lost its quorum answers slowly or not at all: no call waits
// longer than this.
constexpr std::chrono::seconds kSwarmCallLimit{30};

using detail::CallError;
using detail::Lower;
using detail::Member;
using detail::Settings;
using detail::Text;

base::ProcessOutput run(base::ProcessRunner& runner, std::vector<std::string> argv) {
  return detail::RunCollect(runner, std::move(argv), kSwarmCallLimit);
}

// Swarm IDs are lower-case letters and digits (25 of them today).
bool engineID(std::string_view id) {
  // Since '-' is not accepted, an ID that passes cannot be read by docker as an option. The bound
  // of 64 leaves room for longer IDs than today's.
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Takes both the JSON boolean true and the string "true". A missing member, a number or "True"
// reads as false.
bool flag(const nlohmann::json& obj, const char* key) {
  const auto& v = Member(obj, key);
  if (v.is_boolean()) return v.get<bool>();
  return v.is_string() && v.get<std::string>() == "true";
}

}  // namespace

// The value must match exactly: a node labelled qor.worker=1 or qor.worker=True is not a worker
// here.
bool SwarmNode::Worker() const {
  auto it = Labels.find(std::string(kWorkerLabel));
  return it != Labels.end() && it->second == kWorkerLabelValue;
}

// Compares with lower-case words, so it relies on ParseNodeInspect having lowered both fields. A
// node that is "ready" but in "drain" gives false.
bool SwarmNode::Ready() const { return State == "ready" && Availability == "active"; }

Result<SwarmInfo> ParseSwarmInfo(std::string_view json) {
  try {
    const auto doc = nlohmann::json::parse(base::TrimSpace(json));
    if (!doc.is_object()) return Fail(Error("lendo o estado do Swarm: resposta do docker info nao e um objeto"));
    SwarmInfo info;
    info.NodeID = Text(doc, "NodeID");
    info.LocalNodeState = Lower(Text(doc, "LocalNodeState"));
    info.ControlAvailable = flag(doc, "ControlAvailable");
    info.Error = Text(doc, "Error");
    // Text gives "" for a missing or mistyped member, so an answer without a state ends here as an
    // error and not as a SwarmInfo with a blank state.
    if (info.LocalNodeState.empty()) return Fail(Error("lendo o estado do Swarm: docker info nao informou o estado"));
    return info;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo o estado do Swarm: {}", e.what()));
  }
}

// Each non-blank line is a JSON document of its own, so the output as a whole is not valid JSON.
// One bad line fails the whole list; empty output gives an empty list, not an error.
Result<std::vector<NodeListEntry>> ParseNodeList(std::string_view output) {
  std::vector<NodeListEntry> out;
  try {
    for (const auto& line : base::SplitLines(output)) {
      const std::string l = base::TrimSpace(line);
      if (l.empty()) continue;
      const auto obj = nlohmann::json::parse(l);
      NodeListEntry e;
      e.ID = Text(obj, "ID");
      e.Self = flag(obj, "Self");
      // Also catches a line that is valid JSON but no object, because its ID reads as empty.
      if (!engineID(e.ID)) return Fail(Errorf("lendo a lista de nos: ID invalido: {}", base::Quote(e.ID)));
      out.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo a lista de nos: {}", e.what()));
  }
  return out;
}

// Self stays false in the result, since it is not read here; SwarmClient::Nodes fills it in from
// the list.
Result<std::vector<SwarmNode>> ParseNodeInspect(std::string_view json) {
  std::vector<SwarmNode> out;
  try {
    const auto doc = nlohmann::json::parse(base::TrimSpace(json));
    if (!doc.is_array()) return Fail(Error("lendo os nos: resposta do docker node inspect nao e uma lista"));
    for (const auto& obj : doc) {
      const auto& desired = Settings(obj);
      SwarmNode n;
      n.ID = Text(obj, "ID");
      if (!engineID(n.ID)) return Fail(Errorf("lendo os nos: ID invalido: {}", base::Quote(n.ID)));
      n.Hostname = Text(Member(obj, "Description"), "Hostname");
      n.Role = Lower(Text(desired, "Role"));
      n.Availability = Lower(Text(desired, "Availability"));
      n.State = Lower(Text(Member(obj, "Status"), "State"));
      // Without a ManagerStatus object the field stays empty. With one, Leader wins over
      // Reachability: a leader that is also "reachable" reads as "leader".
      const auto& manager = Member(obj, "ManagerStatus");
      if (manager.is_object())
        n.ManagerStatus = flag(manager, "Leader") ? "leader" : Lower(Text(manager, "Reachability"));
      const auto& labels = Member(desired, "Labels");
      if (labels.is_object()) {
        for (const auto& [k, v] : labels.items()) {
          // A label whose value is not a string is left out, and the node is still kept.
          if (v.is_string()) n.Labels[k] = v.get<std::string>();
        }
      }
      out.push_back(std::move(n));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo os nos: {}", e.what()));
  }
  return out;
}

Status CheckNodeName(std::string_view name) {
  // Must come first: front() on an empty view is undefined.
  if (name.empty()) return Fail(Error("nome de no vazio"));
  if (name.front() == '-' || name.front() == '.') {
    return Fail(Errorf("nome de no invalido: {} (nao pode comecar com '{}')", base::Quote(name), name.front()));
  }
  if (name.size() > kMaxNodeNameLength) {
    return Fail(Errorf("nome de no invalido: mais de {} caracteres", kMaxNodeNameLength));
  }
  // Works byte by byte on ASCII ranges, so an accented letter in UTF-8 is refused, whatever the
  // locale.
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return Fail(Errorf("nome de no invalido: {} (use o nome ou o ID do no: letras, numeros, '.', '_' e '-')",
                         base::Quote(name)));
    }
  }
  return {};
}

// Each stage runs only if the one before found nothing. With node "abc1" on host "web" and node
// "web9" on host "db", the ref "web" gives only the first, by host name, and the ID prefix is not
// tried. An empty ref can reach the last stage, where it matches all nodes. The pointers go into
// `nodes`, which must outlive them and not be resized.
std::vector<const SwarmNode*> MatchNodes(const std::vector<SwarmNode>& nodes, std::string_view ref) {
  std::vector<const SwarmNode*> out;
  for (const auto& n : nodes) {
    if (n.ID == ref) return {&n};
  }
  for (const auto& n : nodes) {
    if (n.Hostname == ref) out.push_back(&n);
  }
  if (!out.empty()) return out;
  for (const auto& n : nodes) {
    if (n.ID.starts_with(ref)) out.push_back(&n);
  }
  return out;
}

Result<SwarmInfo> SwarmClient::Info() {
  auto o = run(*runner_, {"docker", "info", "--format", "{{json .Swarm}}"});
  if (!o.ok()) return Fail(CallError(o, "docker info"));
  return ParseSwarmInfo(o.out);
}

Result<std::vector<SwarmNode>> SwarmClient::Nodes() {
  auto ls = run(*runner_, {"docker", "node", "ls", "--format", "{{json .}}"});
  if (!ls.ok()) return Fail(CallError(ls, "docker node ls"));
  auto listed = ParseNodeList(ls.out);
  if (!listed) return Fail(listed.error());
  std::vector<SwarmNode> nodes;
  // `docker node inspect` needs at least one ID, so an empty list ends here.
  if (listed->empty()) return nodes;
  std::vector<std::string> argv = {"docker", "node", "inspect"};
  for (const auto& e : *listed) argv.push_back(e.ID);
  auto inspect = run(*runner_, argv);
  if (!inspect.ok()) return Fail(CallError(inspect, "docker node inspect"));
  auto described = ParseNodeInspect(inspect.out);
  if (!described) return Fail(described.error());
  nodes = std::move(*described);
  // Self is known only from the first command, so it is carried over by matching IDs.
  for (auto& n : nodes) {
    n.Self =
        std::any_of(listed->begin(), listed->end(), [&](const NodeListEntry& e) { return e.Self && e.ID == n.ID; });
  }
  // Host names may repeat; the ID breaks the tie and keeps the order the same from call to call.
  std::sort(nodes.begin(), nodes.end(), [](const SwarmNode& a, const SwarmNode& b) {
    return std::tie(a.Hostname, a.ID) < std::tie(b.Hostname, b.ID);
  });
  return nodes;
}

Status SwarmClient::SetWorkerLabel(const std::string& id, bool on) { return SetLabel(id, kWorkerLabel, on); }

Status SwarmClient::SetLabel(const std::string& id, std::string_view label, bool on) {
  // Takes an ID, not a host name: "web-1" is refused for its '-'. A caller with a name resolves it
  // through MatchNodes first.
  if (!engineID(id)) return Fail(Errorf("ID de no invalido: {}", base::Quote(id)));
  // Keeps this call to the two labels declared in the header, so it cannot add or remove any other
  // label on a node.
  if (label != kWorkerLabel && label != kWorkerDataLabel) {
    return Fail(Errorf("rotulo desconhecido: {}", base::Quote(label)));
  }
  std::vector<std::string> argv = {"docker", "node", "update"};
  // Adding passes key and value, as in "qor.worker=true"; removing takes the key alone.
  if (on) {
    argv.insert(argv.end(), {"--label-add", fmt::format("{}={}", label, kWorkerLabelValue)});
  } else {
    argv.insert(argv.end(), {"--label-rm", std::string(label)});
  }
  argv.push_back(id);
  auto o = run(*runner_, argv);
  if (!o.ok()) return Fail(CallError(o, "docker node update"));
  return {};
}

}  // namespace qor::docker
