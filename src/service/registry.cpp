/*
 * Reads the stack catalogue on each call and copies the matching rows into definitions that own
 * their strings, so callers hold nothing of the catalogue.
 */
#include "service/registry.hpp"

#include "base/stacks.hpp"

namespace qor::service {

namespace {

StackDefinition definitionOf(const base::StackEntry& e) {
  return {std::string(e.Stack), e.UnitName(), std::string(e.UnitDescription)};
}

}  // namespace

std::vector<StackDefinition> AllStacks() {
  std::vector<StackDefinition> out;
  for (const auto& e : base::Stacks().All()) out.push_back(definitionOf(e));
  return out;
}

std::optional<StackDefinition> FindStack(std::string_view name) {
  if (const auto* e = base::Stacks().FindStackOrUnit(name)) return definitionOf(*e);
  return std::nullopt;
}

std::vector<StackDefinition> ResolveStacks(const std::vector<std::string>& names) {
  // Only an empty list means every stack; a list of nothing but unknown names gives an empty
  // result. A stack named twice comes out twice.
  if (names.empty()) return AllStacks();
  std::vector<StackDefinition> out;
  for (const auto& n : names) {
    if (auto row = FindStack(n)) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace qor::service
