#include "cmd/service_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/strings.hpp"
#include "setup/directories.hpp"

namespace qor::cmd {

namespace {

// What an operator may type for a service, and the stack that runs it.
const std::map<std::string, std::string, std::less<>>& serviceNameMap() {
  static const std::map<std::string, std::string, std::less<>> kMap = {
      {"manager", "manager"},   {"worker-agent", "worker"}, {"worker", "worker"},
      {"alert-report", "alert-report"}, {"database", "database"}, {"db", "database"},
      {"s3", "s3"},             {"minio", "s3"},
  };
  return kMap;
}

std::string lowerTrimmed(std::string_view arg) {
  std::string s = base::TrimSpace(arg);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::vector<std::string>> resolveServiceArg(std::string_view arg) {
  const std::string name = lowerTrimmed(arg);
  if (name.empty() || name == "all") return std::vector<std::string>{};
  const auto& names = serviceNameMap();
  if (auto it = names.find(name); it != names.end()) {
    if (!service::FindStack(it->second)) {
      return Fail(Errorf("stack interna nao encontrada para {}", name));
    }
    return std::vector<std::string>{it->second};
  }
  if (service::FindStack(name)) return std::vector<std::string>{name};
  return Fail(Errorf(
      "servico desconhecido: {}\nServicos disponiveis: manager, worker-agent, alert-report, database, s3, all",
      name));
}

std::vector<std::string> serviceArgCompletions() {
  return {"manager", "worker-agent", "alert-report", "database", "s3", "all"};
}

std::string stackToServiceName(std::string_view stack) {
  for (const auto& row : setup::AllServiceDirs()) {
    if (row.StackName == stack) return row.Name;
  }
  return std::string(stack);
}

std::vector<service::StackDefinition> resolveStackDefs(const std::vector<std::string>& names) {
  if (names.empty()) return service::AllStacks();
  std::vector<service::StackDefinition> defs;
  for (const auto& name : names) {
    if (auto def = service::FindStack(name)) defs.push_back(*def);
  }
  return defs;
}

}  // namespace qor::cmd
