#include "service/registry.hpp"

namespace qor::service {

std::vector<StackDefinition> AllStacks() {
  return {
      {"database", "qor-database", "QOR Database (PostgreSQL)"},
      {"s3", "qor-s3", "QOR Object Storage (MinIO/S3)"},
      {"manager", "qor-manager", "QOR Manager Stack (Balancer + Frontend + API + Task)"},
      {"worker", "qor-worker", "QOR Worker Stack (Agent + DB + Redis)"},
      {"alert-report", "qor-alert-report", "QOR Alert-Report Stack"},
  };
}

std::optional<StackDefinition> FindStack(std::string_view name) {
  for (auto& def : AllStacks()) {
    if (def.Stack == name || def.UnitName == name) return def;
  }
  return std::nullopt;
}

}  // namespace qor::service
