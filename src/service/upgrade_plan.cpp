/*
 * Compares the installed and the newly rendered Compose text of a stack and works out what happens
 * to each service's container. ComposeServices reduces each text to a name, an image and one
 * comparable string of settings; PlatformServices uses it to find the images that follow the
 * platform tag. PlanStack joins both lists with the facts about the engine into a StackPlan, whose
 * methods then only read the decisions already made. Nothing here runs a command or touches a
 * file.
 */
#include "service/upgrade_plan.hpp"

#include <algorithm>

#include <yaml-cpp/yaml.h>

namespace qor::service {

namespace {

// Canonical text of a node: the same settings give the same text whatever
// the quoting, layout or flow style of the file they came from.
std::string canonical(const YAML::Node& node) {
  switch (node.Type()) {
    // The length prefix keeps a value from being mistaken for structure: "a,b" becomes "3:a,b",
    // which no two-item list can give. Quotes are gone by now, so 5 and "5" both give "1:5".
    case YAML::NodeType::Scalar: return std::to_string(node.Scalar().size()) + ":" + node.Scalar();
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      for (const auto& item : node) out += canonical(item) + ",";
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = "{";
      // Keys are taken in the order the node holds them and are not sorted, so the same keys in
      // another order give another text.
      for (const auto& kv : node) out += canonical(kv.first) + ":" + canonical(kv.second) + ",";
      return out + "}";
    }
    // Null gives a bare "~", distinct from the quoted string "~", which gives "1:~".
    default: return "~";
  }
}

// The pointer refers into `list`, which must outlive it.
const ComposeService* find(const std::vector<ComposeService>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&name](const ComposeService& s) { return s.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// Absent and empty look the same to callers, who read "" as "none" or "not known".
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

Result<std::vector<ComposeService>> ComposeServices(std::string_view text) {
  std::vector<ComposeService> out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YAML::Node services = root["services"];
    // A text without services is an empty list, not a failure.
    if (!services) return out;
    if (!services.IsMap()) return Fail(Error("arquivo Compose: 'services' nao e um mapa"));
    for (const auto& entry : services) {
      ComposeService s;
      s.name = entry.first.Scalar();
      // Collects every key but the image, so that a new image and new settings can be told apart
      // later.
      YAML::Node rest(YAML::NodeType::Map);
      // A service whose value is not a map is still listed, with no image and the settings of an
      // empty map.
      if (entry.second.IsMap()) {
        for (const auto& kv : entry.second) {
          if (kv.first.Scalar() == "image") {
            s.image = kv.second.IsScalar() ? kv.second.Scalar() : canonical(kv.second);
          } else {
            rest[kv.first.Scalar()] = kv.second;
          }
        }
      }
      s.settings = canonical(rest);
      out.push_back(std::move(s));
    }
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("arquivo Compose ilegivel: {}", e.what()));
  }
  return out;
}

Result<std::set<std::string>> PlatformServices(std::string_view rendered, std::string_view renderedWithOtherTag) {
  auto a = ComposeServices(rendered);
  if (!a) return Fail(a.error());
  auto b = ComposeServices(renderedWithOtherTag);
  if (!b) return Fail(b.error());
  std::set<std::string> out;
  for (const auto& s : *a) {
    // An image such as "redis:7" reads the same in both renderings and stays out; one ending in
    // the tag differs and goes in. A service found in only one rendering is left out.
    const ComposeService* other = find(*b, s.name);
    if (other != nullptr && other->image != s.image) out.insert(s.name);
  }
  return out;
}

bool StackPlan::Changes() const {
  return std::any_of(services.begin(), services.end(), [](const ServicePlan& s) { return s.change != Change::None; });
}

std::vector<std::string> StackPlan::Recreated() const {
  std::vector<std::string> out;
  for (const auto& s : services) {
    if (s.change == Change::Recreate) out.push_back(s.container);
    // A service to be created has no container to name. Removed services are not listed at all.
    if (s.change == Change::Create) out.push_back(s.service);
  }
  return out;
}

// The pointers refer into `services`, so the plan must outlive them and stay unchanged. Services
// to be removed do appear, since PlanStack leaves their platform flag false.
std::vector<const ServicePlan*> StackPlan::Blocked() const {
  std::vector<const ServicePlan*> out;
  for (const auto& s : services) {
    if (s.platform || s.change == Change::None) continue;
    // A container that is merely missing comes back as it was: nothing that
    // runs is taken down for it.
    if (s.change == Change::Create && !s.settingsChanged && !s.imageChanged) continue;
    out.push_back(&s);
  }
  return out;
}

Result<StackPlan> PlanStack(const std::string& stack, std::string_view current, std::string_view next,
                            const std::set<std::string>& platform, const StackFacts& facts, bool unknownChanges) {
  auto before = ComposeServices(current);
  if (!before) return Fail(Wrapf(before.error(), "compose instalado da stack {}: ", stack));
  auto after = ComposeServices(next);
  if (!after) return Fail(Wrapf(after.error(), "compose novo da stack {}: ", stack));

  StackPlan plan;
  plan.stack = stack;
  for (const auto& s : *after) {
    ServicePlan p;
    p.service = s.name;
    p.platform = platform.count(s.name) > 0;
    p.container = lookup(facts.containers, s.name);
    p.toImage = s.image;
    p.toID = lookup(facts.images, s.image);
    const ComposeService* old = find(*before, s.name);
    if (old != nullptr) {
      p.fromImage = old->image;
      p.settingsChanged = old->settings != s.settings;
    } else {
      // Marks a service new to the file as changed, so that Blocked does not take it for one whose
      // container is merely missing.
      p.settingsChanged = true;
    }
    if (!p.container.empty()) p.fromID = lookup(facts.running, p.container);
    // Three cases in order: another reference is a change by itself; with an ID missing the flags
    // decide; with both known, the IDs show whether the same reference now names another image.
    if (p.fromImage != p.toImage) {
      p.imageChanged = true;
    } else if (p.fromID.empty() || p.toID.empty()) {
      // Only a platform image was pulled; the others keep what the host has.
      p.idUnknown = p.platform;
      p.imageChanged = p.platform && unknownChanges;
    } else {
      p.imageChanged = p.fromID != p.toID;
    }
    // A missing container outranks the change flags, but these stay set on the plan because
    // Blocked reads them to tell a lost container from a changed service.
    if (p.container.empty()) {
      p.change = Change::Create;
    } else if (p.imageChanged || p.settingsChanged) {
      p.change = Change::Recreate;
    }
    plan.services.push_back(std::move(p));
  }
  // Second pass, for services only the installed file has; they follow those of the new file.
  for (const auto& s : *before) {
    if (find(*after, s.name) != nullptr) continue;
    ServicePlan p;
    p.service = s.name;
    p.container = lookup(facts.containers, s.name);
    p.fromImage = s.image;
    // A service the configuration no longer declares loses its container.
    p.change = p.container.empty() ? Change::None : Change::Remove;
    plan.services.push_back(std::move(p));
  }
  return plan;
}

std::string BlockReason(const ServicePlan& s) {
  switch (s.change) {
    case Change::Create: return "seria criado";
    case Change::Remove: return "seria removido";
    // Settings win when both changed. Recreate is set only when one of the two flags is, so
    // without a settings change it was the image.
    case Change::Recreate: return s.settingsChanged ? "configuracao alterada" : "imagem alterada";
    case Change::None: break;
  }
  return "";
}

}  // namespace qor::service
