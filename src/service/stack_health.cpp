/*
 * Judges whether a stack is up from two sources: what its Compose file declares and which
 * containers were listed. The YAML readers extract the declared and one-shot services; a
 * StackStatus carrying them beside the containers is then judged by ContainerUp, StackUp and
 * AllUp, each building on the one before. Problems applies the same container and missing-service
 * tests, so its messages agree with the verdict. State and health words are compared without
 * regard to case.
 */
#include "service/stack_health.hpp"

#include <cctype>

#include <fmt/format.h>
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
      // Scalar gives the text as written, so a bare no and a quoted "no" both match. The prefix
      // test also takes a retry limit, as in "on-failure:3"; "always" and "unless-stopped" stay
      // out.
      if (policy == "no" || policy.rfind("on-failure", 0) == 0) out.insert(entry.first.Scalar());
    }
  } catch (const YAML::Exception&) {
    // An unreadable file names no one-shot service: every container must run.
  }
  return out;
}

std::vector<std::string> DeclaredServices(std::string_view compose_text) {
  std::vector<std::string> out;
  try {
    YAML::Node root = YAML::Load(std::string(compose_text));
    // A document whose root is a plain scalar throws here and ends in the catch below, like text
    // that does not parse.
    YAML::Node services = root["services"];
    if (!services || !services.IsMap()) return out;
    for (const auto& entry : services) out.push_back(entry.first.Scalar());
  } catch (const YAML::Exception&) {
    // Nothing can be said about what should run: only the containers count.
  }
  return out;
}

std::vector<std::string> MissingServices(const StackStatus& stack) {
  std::vector<std::string> out;
  // Containers that could not be listed say nothing about which are missing.
  if (!stack.ListError.empty()) return out;
  for (const auto& svc : stack.Declared) {
    bool found = false;
    for (const auto& c : stack.Containers) {
      // Rows without a service (an older Compose) are matched by name: every
      // service of our files names its container after itself.
      if (c.Service == svc || (c.Service.empty() && c.Name == svc)) {
        found = true;
        break;
      }
    }
    if (!found) out.push_back(svc);
  }
  return out;
}

bool Completed(const StackStatus& stack, const docker::ServiceStatus& c) {
  // A row without a service cannot be tied to a restart policy, so it has to keep running to count
  // as up.
  return lower(c.State) == "exited" && c.ExitCode == 0 && !c.Service.empty() && stack.OneShot.count(c.Service) > 0;
}

bool ContainerUp(const StackStatus& stack, const docker::ServiceStatus& c) {
  if (Completed(stack, c)) return true;
  if (lower(c.State) != "running") return false;
  // Empty health means there is no check to wait for; "starting" is not yet up.
  return c.Health.empty() || lower(c.Health) == "healthy";
}

bool StackUp(const StackStatus& stack) {
  // Without this, a stack with no containers would pass the loop and, with nothing declared or a
  // listing error, count as up.
  if (stack.Containers.empty()) return false;
  for (const auto& c : stack.Containers) {
    if (!ContainerUp(stack, c)) return false;
  }
  return MissingServices(stack).empty();
}

std::string Problem::Describe() const {
  if (missing) return name + "(ausente)";
  // Health explains only a running container; an exited one shows its exit code instead, as in
  // "manager-task(exited 1)".
  if (!health.empty() && lower(state) == "running") return name + "(" + health + ")";
  if (lower(state) == "exited" || lower(state) == "dead") return fmt::format("{}({} {})", name, state, exit_code);
  return name + "(" + (state.empty() ? "?" : state) + ")";
}

std::vector<Problem> Problems(const StackStatus& stack) {
  std::vector<Problem> out;
  for (const auto& c : stack.Containers) {
    if (ContainerUp(stack, c)) continue;
    out.push_back({c.Name, c.Service, c.State, c.Health, c.ExitCode, false});
  }
  for (const auto& svc : MissingServices(stack)) out.push_back({svc, svc, "ausente", "", 0, true});
  return out;
}

std::string DescribeNotUp(const StackStatus& stack) {
  if (!stack.ListError.empty()) return "nao foi possivel listar os containers: " + stack.ListError;
  std::vector<std::string> parts;
  for (const auto& p : Problems(stack)) parts.push_back(p.Describe());
  // Reached only when no declared service is missing either, since each of those would have added
  // a part.
  if (parts.empty() && stack.Containers.empty()) return "nenhum container encontrado";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool Reported(const StackStatus& stack, bool named) { return named || stack.Installed || !stack.Containers.empty(); }

bool AllUp(const std::vector<StackStatus>& stacks, bool named) {
  bool any = false;
  for (const auto& s : stacks) {
    if (!Reported(s, named)) continue;
    any = true;
    if (!StackUp(s)) return false;
  }
  // False when no stack was reported, so a host with nothing installed is not called up.
  return any;
}

}  // namespace qor::service
