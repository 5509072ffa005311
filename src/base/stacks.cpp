#include "base/stacks.hpp"

#include <array>

namespace qor::base {

namespace {

constexpr std::string_view kDatabaseAliases[] = {"db"};
constexpr std::string_view kS3Aliases[] = {"minio"};
constexpr std::string_view kWorkerAliases[] = {"worker"};

constexpr std::array<StackEntry, 5> kStacks = {{
    {"database", "database", "Database", "QOR Database (PostgreSQL)", "Database (PostgreSQL + Redis standalone)",
     kDatabaseAliases, false},
    {"s3", "s3", "S3 Storage", "QOR Object Storage (MinIO/S3)", "S3 Storage (MinIO standalone)", kS3Aliases, false},
    {"manager",
     "manager",
     "Manager",
     "QOR Manager Stack (Balancer + Frontend + API + Task)",
     "Manager (API + Task + Balancer + Frontend)",
     {},
     true},
    {"worker", "worker-agent", "Worker Agent", "QOR Worker Stack (Agent + DB + Redis)", "Worker Agent", kWorkerAliases,
     true},
    {"alert-report", "alert-report", "Alert Report", "QOR Alert-Report Stack", "Alert-Report", {}, true},
}};

// Indexes into kStacks: the stacks the operator works on first, then the
// infrastructure they may run on.
constexpr std::array<std::size_t, 5> kOperatorOrder = {2, 3, 4, 0, 1};

}  // namespace

std::string UnitNameOf(std::string_view stack) { return "qor-" + std::string(stack); }
std::string ComposeFileNameOf(std::string_view stack) { return "docker-compose-" + std::string(stack) + ".yml"; }
std::string ComposeTemplateNameOf(std::string_view stack) { return std::string(stack) + "-stack.yml.tmpl"; }

std::string StackEntry::UnitName() const { return UnitNameOf(Stack); }
std::string StackEntry::ComposeFileName() const { return ComposeFileNameOf(Stack); }
std::string StackEntry::ComposeTemplateName() const { return ComposeTemplateNameOf(Stack); }

std::span<const StackEntry> StackCatalogue::All() const { return kStacks; }

std::vector<const StackEntry*> StackCatalogue::OperatorOrder() const {
  std::vector<const StackEntry*> out;
  for (std::size_t i : kOperatorOrder) out.push_back(&kStacks[i]);
  return out;
}

const StackEntry* StackCatalogue::Find(std::string_view stack) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == stack) return &e;
  }
  return nullptr;
}

const StackEntry* StackCatalogue::FindStackOrUnit(std::string_view name) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == name || e.UnitName() == name) return &e;
  }
  return nullptr;
}

const StackEntry* StackCatalogue::FindWord(std::string_view word) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == word || e.ServiceKey == word) return &e;
    for (std::string_view a : e.Aliases) {
      if (a == word) return &e;
    }
  }
  return nullptr;
}

std::string StackCatalogue::DisplayName(std::string_view stack) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == stack) return std::string(e.DisplayName);
  }
  return std::string(stack);
}

std::vector<std::string> StackCatalogue::ServiceKeys() const {
  std::vector<std::string> out;
  for (const StackEntry* e : OperatorOrder()) out.emplace_back(e->ServiceKey);
  return out;
}

const StackCatalogue& Stacks() {
  static const StackCatalogue kCatalogue;
  return kCatalogue;
}

}  // namespace qor::base
