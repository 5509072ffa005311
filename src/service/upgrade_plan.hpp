#pragma once
// What an upgrade changes in one stack: for each service, whether Compose's
// `up -d` will create, recreate or remove its container, and why (another
// image, other settings). Built from the installed Compose file, the one the
// upgrade renders, the containers that run and the image IDs the engine knows.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qor::service {

// One service of a Compose file.
struct ComposeService {
  std::string name;
  std::string image;     // the reference as written
  std::string settings;  // every other key, as canonical YAML text
};

// The services of a Compose text in file order.
Result<std::vector<ComposeService>> ComposeServices(std::string_view text);

// The services whose image follows the platform's image tag: those whose
// reference differs between two renderings of the same stack that differ
// only in the tag.
Result<std::set<std::string>> PlatformServices(std::string_view rendered, std::string_view renderedWithOtherTag);

enum class Change { None, Create, Recreate, Remove };

struct ServicePlan {
  std::string service;
  std::string container;  // its container now, empty when it has none
  std::string fromImage;  // reference in the installed file (empty: not declared there)
  std::string toImage;    // reference in the new file (empty: removed)
  std::string fromID;     // image of the running container, when known
  std::string toID;       // local image of the new reference, when known
  bool platform = false;  // its image follows the platform tag
  bool imageChanged = false;
  bool settingsChanged = false;
  bool idUnknown = false;  // the image change could not be told from the IDs
  Change change = Change::None;
};

struct StackPlan {
  std::string stack;
  std::vector<ServicePlan> services;  // services of the new file in its order, then the removed ones

  bool Changes() const;
  // Names of what `up -d` will (re)create: the container, or the service when it has none.
  std::vector<std::string> Recreated() const;
  // Services that are not platform images and would change: an upgrade
  // never touches them (databases, caches, object stores, the balancer). One
  // whose container is only missing, with its settings unchanged, is not
  // among them: `up -d` brings it back as it was.
  std::vector<const ServicePlan*> Blocked() const;
};

// What the engine says about a stack.
struct StackFacts {
  std::map<std::string, std::string> containers;  // service -> container name
  std::map<std::string, std::string> running;     // container name -> image ID
  std::map<std::string, std::string> images;      // reference -> local image ID
};

// `unknownChanges`: when an ID is missing on either side, a platform image
// with the same reference counts as changed (after a pull the upgrade cannot
// tell, so it recreates); otherwise as unchanged (a dry run, which pulls nothing).
Result<StackPlan> PlanStack(const std::string& stack, std::string_view current, std::string_view next,
                            const std::set<std::string>& platform, const StackFacts& facts, bool unknownChanges);

// Why a blocked service would change, for the operator: "configuracao
// alterada", "imagem alterada", "seria criado", "seria removido".
std::string BlockReason(const ServicePlan& s);

}  // namespace qor::service
