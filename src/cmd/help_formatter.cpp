/*
 * Builds a command's help text from the tree: a description, then usage, subcommands and flags,
 * leaving out sections with nothing to show. HelpText puts the description before UsageText, which
 * turns each option into a FlagLine and aligns local and inherited flags as separate blocks.
 */
#include "cmd/help_formatter.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "cmd/tree.hpp"

namespace qor::cmd {

namespace {

// Least width of the command name column; a longer name widens it for the whole list.
constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

struct FlagLine {
  std::string name;  // sort key
  std::string left;  // "  -v, --verbose" / "      --config string"
  std::string usage;
};

FlagLine flagLine(const CLI::Option* opt, const CLI::App* app) {
  FlagLine l;
  l.name = OptionName(opt);
  const auto& shorts = opt->get_snames();
  // The six spaces stand in for "  -v, ", so long names line up with or without a short one.
  l.left = shorts.empty() ? "      --" + l.name : "  -" + shorts.front() + ", --" + l.name;
  // Returns early so that help never shows a value type or a default.
  if (l.name == "help") {
    l.usage = "help for " + app->get_name();
    return l;
  }
  l.usage = opt->get_description();
  if (!IsFlag(opt)) {
    // Any type other than int is shown as string.
    l.left += opt->get_type_name() == "int" ? " int" : " string";
    if (!opt->get_default_str().empty()) l.usage += " (default " + base::Quote(opt->get_default_str()) + ")";
  }
  return l;
}

// Aligned option lines, sorted by name, usage texts starting in one column.
std::string flagUsages(std::vector<FlagLine> lines) {
  std::sort(lines.begin(), lines.end(), [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  // Three spaces follow the longest left part. Beside "      --config string" (21 characters), "
  // -v, --verbose" (15) gets 21 - 15 + 3 = 9.
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size() + 3, ' ') + l.usage + "\n";
  // Drops the last line break, since the caller adds the spacing between sections.
  return trimRight(out);
}

}  // namespace

std::string UsageText(const Tree& tree, const CLI::App* app) {
  const CommandInfo* info = tree.Info(app);
  const std::string path = Tree::Path(app);
  const auto children = tree.Children(app);

  std::string out = "Usage:";
  if (info != nullptr && info->action) {
    // The use text holds only the command's own word and arguments, so the parent's path goes
    // before it; the root has no parent and stands alone.
    std::string use = app->get_parent() == nullptr ? info->use : Tree::Path(app->get_parent()) + " " + info->use;
    out += "\n  " + use + " [flags]";
  }
  if (!children.empty()) out += "\n  " + path + " [command]";

  if (!children.empty()) {
    size_t pad = kMinNamePadding;
    for (const auto* c : children) pad = std::max(pad, c->get_name().size());
    out += "\n\nAvailable Commands:";
    for (const auto* c : children) {
      const CommandInfo* ci = tree.Info(c);
      std::string name = c->get_name();
      // pad is at least the length of the longest name, so the subtraction cannot wrap around.
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + (ci ? ci->short_help : "");
    }
  }

  std::vector<FlagLine> local, global;
  for (const auto& eo : tree.Options(app)) {
    // An inherited help flag is still listed under Flags, as it describes this very command.
    bool is_help = OptionName(eo.opt) == "help";
    (eo.inherited && !is_help ? global : local).push_back(flagLine(eo.opt, app));
  }
  if (!local.empty()) out += "\n\nFlags:\n" + flagUsages(local);
  if (!global.empty()) out += "\n\nGlobal Flags:\n" + flagUsages(global);
  if (!children.empty()) {
    out += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string HelpText(const Tree& tree, const CLI::App* app) {
  const CommandInfo* info = tree.Info(app);
  std::string head;
  // The short help stands in when there is no long one; trimming leaves exactly one blank line
  // before the usage.
  if (info != nullptr) head = trimRight(info->long_help.empty() ? info->short_help : info->long_help);
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + UsageText(tree, app);
}

}  // namespace qor::cmd
