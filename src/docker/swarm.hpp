#pragma once
// The Swarm as the engine describes it: this engine's membership and the
// nodes a manager knows, read from Docker's JSON output (never from its
// tables), and the one change this tool makes to a node, the worker label.
// Like the Compose client it reports and judges nothing: what a check makes
// of a node is decided in platform/check.cpp.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace qor::docker {

// The label that puts a node in the worker tier, and the value it carries.
inline constexpr std::string_view kWorkerLabel = "qor.worker";
inline constexpr std::string_view kWorkerLabelValue = "true";
// The label of the one node that keeps the worker tier's data (its local
// PostgreSQL and Redis and their volumes), with the same value.
inline constexpr std::string_view kWorkerDataLabel = "qor.worker-data";

// This engine's part in a Swarm (`docker info`, its Swarm section).
struct SwarmInfo {
  std::string NodeID;
  // "inactive", "pending", "active", "error" or "locked"; as the engine says it.
  std::string LocalNodeState;
  // True on a manager: it can read and change the Swarm's state.
  bool ControlAvailable = false;
  std::string Error;  // what the engine reports when the state is "error"
  bool operator==(const SwarmInfo&) const = default;
};

// One node of the Swarm. The words are the engine's, lower case.
struct SwarmNode {
  std::string ID;
  std::string Hostname;
  std::string Role;           // "manager" or "worker"
  std::string State;          // "ready", "down", "unknown" or "disconnected"
  std::string Availability;   // "active", "pause" or "drain"
  std::string ManagerStatus;  // "leader", "reachable", "unreachable"; empty on a worker
  std::map<std::string, std::string> Labels;
  bool Self = false;  // the node of the engine that answered
  bool operator==(const SwarmNode&) const = default;

  // Carries kWorkerLabel with kWorkerLabelValue.
  bool Worker() const;
  // Up and taking tasks: ready and active.
  bool Ready() const;
};

// The output of `docker info --format '{{json .Swarm}}'`.
Result<SwarmInfo> ParseSwarmInfo(std::string_view json);

// One line of `docker node ls --format '{{json .}}'`.
struct NodeListEntry {
  std::string ID;
  bool Self = false;
  bool operator==(const NodeListEntry&) const = default;
};
// Every line of that output, in order. An ID that is not the engine's form
// (lower-case letters and digits) is refused: it is handed on to
// `docker node inspect`.
Result<std::vector<NodeListEntry>> ParseNodeList(std::string_view output);

// The JSON array of `docker node inspect ID...`.
Result<std::vector<SwarmNode>> ParseNodeInspect(std::string_view json);

// Whether `name` may name a node on a command line: a node ID, an ID prefix
// or a host name (letters, digits, '.', '_' and '-', not starting with '-'
// or '.', at most kMaxNodeNameLength characters). The error says why not.
inline constexpr size_t kMaxNodeNameLength = 253;
Status CheckNodeName(std::string_view name);

// The nodes `ref` names, as `docker node update` would take it: the node
// whose ID is `ref`, else those whose host name is `ref`, else those whose ID
// starts with `ref`. More than one is ambiguous; the caller says so.
std::vector<const SwarmNode*> MatchNodes(const std::vector<SwarmNode>& nodes, std::string_view ref);

class SwarmClient {
 public:
  // `runner` must outlive the client.
  explicit SwarmClient(base::ProcessRunner& runner) : runner_(&runner) {}

  Result<SwarmInfo> Info();
  // Every node, sorted by host name and then ID (`docker node ls`, then
  // `docker node inspect` of the IDs listed). Only a manager can answer.
  Result<std::vector<SwarmNode>> Nodes();
  // Puts kWorkerLabel=kWorkerLabelValue on the node with ID `id`, or takes
  // the label off (`docker node update --label-add|--label-rm`).
  Status SetWorkerLabel(const std::string& id, bool on);
  // The same for `label` (kWorkerLabel or kWorkerDataLabel).
  Status SetLabel(const std::string& id, std::string_view label, bool on);

 private:
  base::ProcessRunner* runner_;
};

}  // namespace qor::docker
