/*
 * Builds the command tree and answers questions about it for help, completion and parsing. The
 * constructor sets up the root first, because CLI11 subcommands copy their parent's settings when
 * created; Add then pairs each CLI11 app with a CommandInfo in one map, and Info, Children and
 * Options read back from it or from the apps. Once the commands are in, TakeValuesLiterally
 * prepares the options to undo the marks that EscapeWord puts on raw words. CheckArgs stands apart
 * and compares the collected arguments with a command's rule.
 */
#include "cmd/tree.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cmd/help_formatter.hpp"

namespace qor::cmd {

// The function-local static gives callers one shared object, the same one UsageError ties to each
// message.
const Error& ErrUsage() {
  static const Error err("uso incorreto do comando");
  return err;
}

Error UsageError(std::string text) { return Error(std::move(text), ErrUsage()); }

namespace {

// "1 argumento", "2 argumentos"
std::string arguments(int n) { return fmt::format("{} argumento{}", n, n == 1 ? "" : "s"); }

}  // namespace

// With MaximumN(2) and three words the result is "aceita no maximo 2 argumentos, recebeu 3"; a
// count equal to the limit passes for each kind.
Status CheckArgs(const ArgRule& rule, const Args& args) {
  const auto n = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgRule::Kind::Arbitrary: return {};
    case ArgRule::Kind::AtMost:
      if (n > rule.n) return Fail(UsageError(fmt::format("aceita no maximo {}, recebeu {}", arguments(rule.n), n)));
      return {};
    case ArgRule::Kind::Exactly:
      if (n != rule.n) return Fail(UsageError(fmt::format("espera {}, recebeu {}", arguments(rule.n), n)));
      return {};
    case ArgRule::Kind::AtLeast:
      if (n < rule.n)
        return Fail(UsageError(fmt::format("precisa de pelo menos {}, recebeu {}", arguments(rule.n), n)));
      return {};
  }
  return {};
}

Tree::Tree() : root_(std::make_unique<CLI::App>("CLI para administracao do Qorvane (QOR)", "qorctl")) {
  CommandInfo info;
  info.use = "qorctl";
  info.short_help = "CLI para administracao do Qorvane (QOR)";
  info.long_help =
      "qorctl gerencia a instalacao, configuracao e operacao\n"
      "de todos os componentes da plataforma QOR:\n"
      "  - Console (API + Task + Balancer + Frontend)\n"
      "  - Worker (Agent + DB + Redis)\n"
      "  - Alert-Report\n"
      "  - Infraestrutura (PostgreSQL, Redis, MinIO/S3)";
  info_[root_.get()] = std::make_unique<CommandInfo>(std::move(info));

  // Settings below are inherited by every subcommand added later.
  root_->set_help_flag();
  // Unknown options and words are collected and reported by the entry in the
  // conventional wording instead of CLI11's.
  root_->allow_extras();
  // Options a subcommand does not know are looked up in its parents: this is
  // what makes the global options valid on every command.
  root_->fallthrough();
  // One command per line, so an argument that happens to be a command name
  // ("qorctl logs manager status") stays an argument.
  root_->require_subcommand(0, 1);
  // An option given twice keeps its last value instead of failing.
  root_->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root_->formatter(std::make_shared<HelpFormatter>(*this));
}

CLI::App* Tree::Add(CLI::App* parent, CommandInfo info) {
  // "install [componente]" gives "install"; with no space, find returns npos and the whole string
  // is the name.
  std::string name = info.use.substr(0, info.use.find(' '));
  CLI::App* app = parent->add_subcommand(name, info.short_help);
  // The name and short help must be read before this move empties info. The record sits on the
  // heap and stays put, since the parser keeps a reference to its args field.
  auto& stored = info_[app] = std::make_unique<CommandInfo>(std::move(info));
  // Every positional argument is collected; the count is checked against the rule.
  if (stored->action) app->add_option("args", stored->args);
  // CLI11 leaves a subcommand with an empty group name out of its help, yet still parses it.
  if (stored->hidden) app->group("");
  return app;
}

CommandInfo* Tree::Info(const CLI::App* app) {
  auto it = info_.find(app);
  return it == info_.end() ? nullptr : it->second.get();
}

const CommandInfo* Tree::Info(const CLI::App* app) const {
  auto it = info_.find(app);
  return it == info_.end() ? nullptr : it->second.get();
}

std::string Tree::Path(const CLI::App* app) {
  std::vector<std::string> words;
  // Walks from the command up to the root, so the words come out backwards and are reversed below.
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) words.push_back(a->get_name());
  std::reverse(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<const CLI::App*> Tree::Children(const CLI::App* app) const {
  std::vector<const CLI::App*> out;
  // The always-true filter matters: without one, CLI11 returns just the subcommands that were
  // parsed.
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    const CommandInfo* info = Info(sub);
    // An app without a CommandInfo counts as visible.
    if (info != nullptr && info->hidden) continue;
    out.push_back(sub);
  }
  std::sort(out.begin(), out.end(), [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return out;
}

std::string EscapeWord(std::string word) {
  // The bounds check covers an empty word and "--name=", where nothing follows the sign.
  auto needsMark = [&word](size_t at) { return at < word.size() && (word[at] == '[' || word[at] == kLiteralMark); };
  // "[a,b]" gains one mark in front. A word that already starts with the mark gets a second, so
  // removing one restores it.
  if (needsMark(0)) {
    word.insert(word.begin(), kLiteralMark);
  } else if (word.starts_with("--")) {
    // "--name=value": the value is marked the same way.
    if (size_t eq = word.find('='); eq != std::string::npos && needsMark(eq + 1)) word.insert(eq + 1, 1, kLiteralMark);
  }
  return word;
}

std::string UnescapeWord(std::string word) {
  // Takes off one mark at most; words without it pass unchanged.
  if (!word.empty() && word.front() == kLiteralMark) word.erase(word.begin());
  return word;
}

namespace {

// Recurses through all subcommands, parsed or not. Running it twice would stack two transforms,
// and the second would eat a mark the user typed.
void takeLiterally(CLI::App* app) {
  for (CLI::Option* opt : app->get_options([](CLI::Option*) { return true; })) {
    if (opt->get_expected_max() == 0) continue;  // a yes/no flag
    opt->transform([](std::string v) { return UnescapeWord(std::move(v)); }, "", "literal");
  }
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) takeLiterally(sub);
}

}  // namespace

void Tree::TakeValuesLiterally() { takeLiterally(root_.get()); }

std::string OptionName(const CLI::Option* opt) {
  if (!opt->get_lnames().empty()) return opt->get_lnames().front();
  if (!opt->get_snames().empty()) return opt->get_snames().front();
  return opt->get_name();
}

bool IsFlag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

std::vector<Tree::EffectiveOption> Tree::Options(const CLI::App* app) const {
  std::vector<EffectiveOption> out;
  std::set<std::string> seen;
  bool inherited = false;
  // Goes from the command outwards, so the closest definition of a name is seen first and wins;
  // everything after the first round is inherited.
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent(), inherited = true) {
    for (const CLI::Option* opt : a->get_options()) {
      // Skips purely positional entries, such as the "args" collector from Add.
      if (opt->get_positional() && opt->get_lnames().empty() && opt->get_snames().empty()) continue;
      if (!seen.insert(OptionName(opt)).second) continue;  // shadowed by a closer command
      out.push_back({opt, inherited});
    }
  }
  return out;
}

}  // namespace qor::cmd
