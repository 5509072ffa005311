#include "service/stack_health.hpp"

#include <cctype>

#include <yaml-cpp/yaml.h>

namespace qor::service {

namespace {

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::set<std::string> OneShotServices(std::string_view compose_text) {
  std::set<std::string> out;
  try {
    YAML::Node root = YAML::Load(std::string(compose_text));
    YAML::Node services = root["services"];
    if (!services || !services.IsMap()) return out;
    for (const auto& entry : services) {
      const YAML::Node& svc = entry.second;
      if (!svc.IsMap()) continue;
      const YAML::Node restart = svc["restart"];
      std::string policy = restart && restart.IsScalar() ? restart.Scalar() : "no";
      if (policy == "no" || policy.rfind("on-failure", 0) == 0) out.insert(entry.first.Scalar());
    }
  } catch (const YAML::Exception&) {
    // An unreadable file names no one-shot service: every container must run.
  }
  return out;
}

bool Completed(const StackStatus& stack, const docker::ServiceStatus& c) {
  return lower(c.State) == "exited" && c.ExitCode == 0 && !c.Service.empty() && stack.OneShot.count(c.Service) > 0;
}

bool ContainerUp(const StackStatus& stack, const docker::ServiceStatus& c) {
  if (Completed(stack, c)) return true;
  if (lower(c.State) != "running") return false;
  return c.Health.empty() || lower(c.Health) == "healthy";
}

bool StackUp(const StackStatus& stack) {
  if (stack.Containers.empty()) return false;
  for (const auto& c : stack.Containers) {
    if (!ContainerUp(stack, c)) return false;
  }
  return true;
}

bool Reported(const StackStatus& stack, bool named) { return named || stack.Installed || !stack.Containers.empty(); }

bool AllUp(const std::vector<StackStatus>& stacks, bool named) {
  bool any = false;
  for (const auto& s : stacks) {
    if (!Reported(s, named)) continue;
    any = true;
    if (!StackUp(s)) return false;
  }
  return any;
}

}  // namespace qor::service
