// nodes [--json]: the Swarm's nodes. nodes label NODE worker [--remove]: puts
// the worker label on a node or takes it off. Joining a node stays Docker's
// own `docker swarm join`.

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "docker/swarm.hpp"
#include "platform/check.hpp"
#include "service/status_table.hpp"

namespace qor::cmd {

namespace {

// The label words `nodes label` knows: the nodes of the worker tier, and
// the one node that keeps its data.
struct LabelWord {
  std::string_view word;
  std::string_view label;
};
constexpr LabelWord kLabelWords[] = {{"worker", docker::kWorkerLabel}, {"worker-data", docker::kWorkerDataLabel}};

const LabelWord* findLabelWord(std::string_view word) {
  for (const auto& w : kLabelWords) {
    if (w.word == word) return &w;
  }
  return nullptr;
}

// Text from the engine as one table cell: control characters (a line break
// or an escape sequence in a host name or label) become '?'.
std::string cell(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out.empty() ? "-" : out;
}

std::string labelsCell(const docker::SwarmNode& n) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : n.Labels) parts.push_back(v.empty() ? k : k + "=" + v);
  return cell(base::Join(parts, ", "));
}

// The Swarm this engine manages; an error with the command to run when it
// is in none or is not a manager.
Result<std::vector<docker::SwarmNode>> managedNodes(docker::SwarmClient& swarm) {
  auto info = swarm.Info();
  if (!info) return Fail(Wrapf(info.error(), "lendo o estado do Swarm: "));
  if (auto problem = platform::SwarmManagerProblem(*info); !problem.empty()) return Fail(Error(problem));
  auto nodes = swarm.Nodes();
  if (!nodes) return Fail(Wrapf(nodes.error(), "listando os nos do Swarm: "));
  return nodes;
}

std::string nodesTable(const std::vector<docker::SwarmNode>& nodes) {
  std::string raw = "NOME\tID\tPAPEL\tESTADO\tDISPONIBILIDADE\tROTULOS\n";
  for (const auto& n : nodes) {
    const std::string role = n.ManagerStatus == "leader" ? n.Role + " (lider)" : n.Role;
    raw += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", cell(n.Hostname) + (n.Self ? " *" : ""), n.ID, cell(role),
                       cell(n.State), cell(n.Availability), labelsCell(n));
  }
  return service::AlignColumns(raw);
}

std::string nodesJSON(const std::vector<docker::SwarmNode>& nodes) {
  nlohmann::ordered_json doc;
  doc["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : nodes) {
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (const auto& [k, v] : n.Labels) labels[k] = v;
    doc["nodes"].push_back({
        {"id", n.ID},
        {"name", n.Hostname},
        {"role", n.Role},
        {"manager_status", n.ManagerStatus},
        {"state", n.State},
        {"availability", n.Availability},
        {"labels", std::move(labels)},
        {"worker", n.Worker()},
        {"ready", n.Ready()},
        {"self", n.Self},
    });
  }
  // Texts from the engine are not ours: anything that is not UTF-8 is
  // replaced rather than failing the whole document.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

Status runNodes(Context& ctx, const Args&, bool json) {
  docker::SwarmClient swarm(ctx.runner);
  auto nodes = managedNodes(swarm);
  if (!nodes) return Fail(nodes.error());
  ctx.terminal.Write(json ? nodesJSON(*nodes) : nodesTable(*nodes));
  return {};
}

Status runNodesLabel(Context& ctx, const Args& args, bool remove) {
  if (args.size() != 2) return Fail(Errorf("accepts 2 arg(s), received {}", args.size()));
  const std::string& ref = args[0];
  // The name goes on docker's command line: checked before anything runs.
  if (auto st = docker::CheckNodeName(ref); !st) return st;
  const LabelWord* word = findLabelWord(args[1]);
  if (word == nullptr) {
    return Fail(
        Errorf("rotulo desconhecido: {} (os rotulos disponiveis sao worker e worker-data)", base::Quote(args[1])));
  }
  docker::SwarmClient swarm(ctx.runner);
  auto nodes = managedNodes(swarm);
  if (!nodes) return Fail(nodes.error());
  const auto found = docker::MatchNodes(*nodes, ref);
  if (found.empty()) return Fail(Errorf("no nao encontrado no Swarm: {} (veja 'qorctl nodes')", ref));
  if (found.size() > 1) {
    std::vector<std::string> ids;
    for (const auto* n : found) ids.push_back(n->ID);
    return Fail(Errorf("{} corresponde a {} nos ({}); use o ID do no", ref, found.size(), base::Join(ids, ", ")));
  }
  const docker::SwarmNode& node = *found.front();
  const std::string shown = node.Hostname == ref || node.ID == ref ? ref : fmt::format("{} ({})", ref, node.ID);
  const std::string label = fmt::format("{}={}", word->label, docker::kWorkerLabelValue);
  auto& term = ctx.terminal;
  // A label already as asked is left alone: Docker refuses to take off a
  // label that is not there.
  const auto it = node.Labels.find(std::string(word->label));
  const bool present = it != node.Labels.end();
  if (!remove && present && it->second == docker::kWorkerLabelValue) {
    term.Print("O no {} ja tem o rotulo {}.\n", shown, label);
    return {};
  }
  if (remove && !present) {
    term.Print("O no {} nao tem o rotulo {}.\n", shown, word->label);
    return {};
  }
  if (auto st = swarm.SetLabel(node.ID, word->label, !remove); !st) {
    return Fail(Wrapf(st.error(), "alterando o rotulo do no {}: ", shown));
  }
  ctx.logger.Info(remove ? "rotulo removido" : "rotulo adicionado",
                  {{"label", std::string(word->label)}, {"node", node.ID}, {"hostname", node.Hostname}});
  if (remove) {
    term.Print("{} Rotulo {} removido do no {}.\n", term.DoneMark(), word->label, shown);
  } else {
    term.Print("{} Rotulo {} adicionado ao no {}.\n", term.DoneMark(), label, shown);
  }
  return {};
}

}  // namespace qor::cmd
