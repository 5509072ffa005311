#pragma once
// The stack rows the stack manager works on, read from the stack catalogue.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/generator.hpp"

namespace qor::service {

struct StackDefinition {
  compose::StackName Stack;
  std::string UnitName;  // also the Compose project name: qor-<stack>
  std::string Description;
  bool operator==(const StackDefinition&) const = default;
};

// database, s3, manager, worker, alert-report; a fresh list each call.
std::vector<StackDefinition> AllStacks();

// The first row whose stack name or unit name equals `name` exactly.
std::optional<StackDefinition> FindStack(std::string_view name);

// Rows for the names in the order given (all rows for none); names that are
// neither a stack nor a unit name are skipped.
std::vector<StackDefinition> ResolveStacks(const std::vector<std::string>& names);

}  // namespace qor::service
