#pragma once
// The catalogue of the five stacks: every name a stack goes by (what the
// operator types, its service directory, its unit, its Compose file) comes
// from this one table. It sits in base so that every module can read it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::base {

struct StackEntry {
  std::string_view Stack;                     // database, s3, manager, worker, alert-report
  std::string_view ServiceKey;                // the operator's word and the directory under /etc/zolt
  std::string_view DisplayName;               // "Worker Agent"
  std::string_view UnitDescription;           // Description= of the systemd unit
  std::string_view InstallLabel;              // entry of the install menu
  std::span<const std::string_view> Aliases;  // short forms the commands also accept
  bool PartOfFull;                            // installed by "install full"

  // qor-<stack>: the systemd unit and the Compose project.
  std::string UnitName() const;
  // docker-compose-<stack>.yml
  std::string ComposeFileName() const;
  // <stack>-stack.yml.tmpl
  std::string ComposeTemplateName() const;
};

// The names derived from a stack name; they hold for any stack name.
std::string UnitNameOf(std::string_view stack);             // qor-<stack>
std::string ComposeFileNameOf(std::string_view stack);      // docker-compose-<stack>.yml
std::string ComposeTemplateNameOf(std::string_view stack);  // <stack>-stack.yml.tmpl

class StackCatalogue {
 public:
  // Start order: infrastructure first (database, s3, manager, worker,
  // alert-report); listings, start, status and the service directories use it.
  std::span<const StackEntry> All() const;
  // The order offered to the operator and rendered by generate: manager,
  // worker, alert-report, database, s3.
  std::vector<const StackEntry*> OperatorOrder() const;

  // The row of a stack name (exactly), or null.
  const StackEntry* Find(std::string_view stack) const;
  // The row whose stack name or unit name equals `name` exactly.
  const StackEntry* FindStackOrUnit(std::string_view name) const;
  // The row an operator's word names exactly: stack name, service key or alias.
  const StackEntry* FindWord(std::string_view word) const;
  // Display name of a stack, or the text itself when it names none.
  std::string DisplayName(std::string_view stack) const;
  // Service keys in operator order: "manager", "worker-agent", ...
  std::vector<std::string> ServiceKeys() const;
};

// The one catalogue of the program (a constant table, not a seam).
const StackCatalogue& Stacks();

}  // namespace qor::base
