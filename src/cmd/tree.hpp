#pragma once
// The parsed command tree: CLI11 apps plus what CLI11 does not carry for us
// (usage line, short and long help, argument rule, argument completion, the
// action). Shared by the entry, the help formatter and the completion
// generators.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "cmd/actions.hpp"

namespace qor::cmd {

// How many positional arguments a command takes.
struct ArgRule {
  enum class Kind { Arbitrary, AtMost, Exactly, AtLeast };
  Kind kind = Kind::Arbitrary;
  int n = 0;

  static ArgRule Arbitrary() { return {}; }
  static ArgRule MaximumN(int n) { return {Kind::AtMost, n}; }
  static ArgRule ExactN(int n) { return {Kind::Exactly, n}; }
  static ArgRule MinimumN(int n) { return {Kind::AtLeast, n}; }
};

// The identity of an error in how a command line was typed (an argument
// too many or missing, an unknown command or option, an option without its
// value): the entry prints the command's usage after the message.
const Error& ErrUsage();
// Such an error with `text` as its message.
Error UsageError(std::string text);

// A breach of the rule, as a usage error ("espera 1 argumento, recebeu 0").
Status CheckArgs(const ArgRule& rule, const Args& args);

// What an argument of a command completes to.
struct ArgCompletion {
  std::vector<std::string> words;  // offered words; the shell never falls back to file names
  bool files = false;              // offer file names instead
  // Words for each argument in turn ("config set KEY VALUE": the keys, then
  // nothing); when given, `words` is not used and later arguments complete
  // to nothing.
  std::vector<std::vector<std::string>> positions;
};

struct CommandInfo {
  std::string use;  // usage line below the parent's path: "install [componente]"
  std::string short_help;
  std::string long_help;
  ArgRule rule;
  ArgCompletion completion;
  bool hidden = false;
  // Runs the prerequisite gate in the pre-run step (false only for commands
  // that just print text generated from the tree).
  bool gated = true;
  // Checks the arguments beyond their count before anything runs (the
  // gate included), so that a mistyped word fails before any screen is drawn.
  std::function<Status(const Args&)> check_args;
  // Empty for command groups: they print their help.
  std::function<Status(const Args&)> action;
  Args args;  // positional arguments, filled by the parser
};

// Options whose value is a path on disk (completion offers file names).
inline bool IsPathOption(const std::string& long_name) { return long_name == "config" || long_name == "output"; }

class Tree {
 public:
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }

  // Adds a subcommand with its settings; the returned app takes its options.
  CLI::App* Add(CLI::App* parent, CommandInfo info);
  CommandInfo* Info(const CLI::App* app);
  const CommandInfo* Info(const CLI::App* app) const;

  // "qorctl config set"
  static std::string Path(const CLI::App* app);
  // The visible subcommands, sorted by name (help appears too).
  std::vector<const CLI::App*> Children(const CLI::App* app) const;
  // The options in effect on `app`: its own, then those inherited from its
  // ancestors that it does not shadow. `inherited` marks the latter.
  struct EffectiveOption {
    const CLI::Option* opt;
    bool inherited;
  };
  std::vector<EffectiveOption> Options(const CLI::App* app) const;

  // Puts the UnescapeWord transform on every option that takes values, in
  // the whole tree. Called once the tree is complete, before parsing.
  void TakeValuesLiterally();

  bool help_requested = false;

 private:
  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, std::unique_ptr<CommandInfo>> info_;
};

// Values taken literally. CLI11 reads a word in square brackets given to a
// list option ("[a,b]") as several values. Before parsing, EscapeWord marks
// every word (and every value of a "--name=value" word) that begins with '['
// or with the mark itself with a leading kLiteralMark; the transform that Tree::TakeValuesLiterally puts on every
// option with values takes the mark off again, so each value reaches the
// program exactly as typed.
inline constexpr char kLiteralMark = '\x01';
std::string EscapeWord(std::string word);
std::string UnescapeWord(std::string word);

// Primary long name of an option without dashes ("config"), or its short
// name when it has no long one.
std::string OptionName(const CLI::Option* opt);
// True for yes/no options (no value).
bool IsFlag(const CLI::Option* opt);

}  // namespace qor::cmd
