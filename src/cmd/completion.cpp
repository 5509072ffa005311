/*
 * Flattens the command tree into plain records and renders them through templates as bash, zsh or
 * fish completion scripts. The bash and zsh paths share one set of tables and one rendered core,
 * which is then placed inside a front of their own; fish builds separate rows from the same
 * records. A command's path below the root is the key that ties its rows together across the
 * tables. Nothing is kept between calls, and a template that fails to render comes back as the
 * error result.
 */
#include "cmd/completion.hpp"

#include <algorithm>

#include "base/template.hpp"
#include "cmd/tree.hpp"

namespace qor::cmd {

namespace {

struct OptModel {
  std::string lng;
  std::string shrt;
  std::string help;
  bool value = false;
  bool files = false;
};

// What completion needs to know about one command.
struct CmdModel {
  std::string path;                                       // below the root: "", "config", "config set"
  std::vector<std::pair<std::string, std::string>> subs;  // name, short help
  std::vector<OptModel> opts;
  std::vector<std::vector<std::string>> positions;  // words of each leading argument
  bool files = false;
  int word_slots = 0;  // how many leading arguments complete
};

// Walks breadth first from the root, so a parent's record comes before those of its children. The
// queue holds pointers into the tree, which must outlive the call.
std::vector<CmdModel> model(const Tree& tree) {
  std::vector<CmdModel> out;
  std::vector<const CLI::App*> todo = {&tree.root()};
  while (!todo.empty()) {
    const CLI::App* app = todo.front();
    todo.erase(todo.begin());
    CmdModel m;
    std::string full = Tree::Path(app);
    // The root is tested apart because "qorctl" is shorter than the prefix "qorctl " and substr
    // would throw on it. "qorctl config set" becomes "config set".
    m.path = full == "qorctl" ? "" : full.substr(std::string("qorctl ").size());
    for (const CLI::App* c : tree.Children(app)) {
      const CommandInfo* ci = tree.Info(c);
      m.subs.emplace_back(c->get_name(), ci ? ci->short_help : "");
      todo.push_back(c);
    }
    for (const auto& eo : tree.Options(app)) {
      OptModel o;
      o.lng = OptionName(eo.opt);
      // Only the first short name is kept; further ones are not completed.
      if (!eo.opt->get_snames().empty()) o.shrt = eo.opt->get_snames().front();
      o.help = o.lng == "help" ? "help for " + app->get_name() : eo.opt->get_description();
      o.value = !IsFlag(eo.opt);
      // A flag that takes no value never asks for files, whatever its name.
      o.files = o.value && IsPathOption(o.lng);
      m.opts.push_back(o);
    }
    // Sorting by long name keeps the script independent of the order in which the options were
    // declared.
    std::sort(m.opts.begin(), m.opts.end(), [](const OptModel& a, const OptModel& b) { return a.lng < b.lng; });
    // A command without an action takes no arguments here: files stays false, positions empty and
    // word_slots 0.
    if (const CommandInfo* info = tree.Info(app); info != nullptr && info->action) {
      m.files = info->completion.files;
      // With a bounded rule each permitted argument is a slot; under the other kinds only the
      // first argument completes.
      switch (info->rule.kind) {
        case ArgRule::Kind::AtMost:
        case ArgRule::Kind::Exactly: m.word_slots = info->rule.n; break;
        default: m.word_slots = 1;
      }
      // Lists given per position win over the single shared list and also replace the slot count
      // taken from the rule. With Exactly 2 and only shared words, the same list is stored twice.
      if (!info->completion.positions.empty()) {
        m.positions = info->completion.positions;
        m.word_slots = static_cast<int>(m.positions.size());
      } else if (!info->completion.words.empty()) {
        m.positions.assign(static_cast<size_t>(m.word_slots), info->completion.words);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Every word gets a leading space, so {"a", "b"} gives " a b" and an empty list gives "". Nothing
// is quoted here.
std::string shWords(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += " " + w;
  return s;
}

// Long names come first, then the short ones, both in the sorted order of the options.
std::vector<std::string> flagWords(const CmdModel& m) {
  std::vector<std::string> w;
  for (const auto& o : m.opts) w.push_back("--" + o.lng);
  for (const auto& o : m.opts) {
    if (!o.shrt.empty()) w.push_back("-" + o.shrt);
  }
  return w;
}

// Inside fish single quotes only the quote and the backslash need escaping: it's becomes 'it\'s'.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

base::TemplateData row(std::initializer_list<std::pair<const char*, std::string>> fields) {
  base::TemplateData d{base::TemplateData::type::object};
  for (const auto& [k, v] : fields) d.set(k, v);
  return d;
}

base::TemplateData flag(bool b) {
  return b ? base::TemplateData::type::bool_true : base::TemplateData::type::bool_false;
}

// The value flags of one command as alternatives ("--config|-c|--out").
std::string valueAlternatives(const CmdModel& m, bool files_only) {
  std::string alts;
  for (const auto& o : m.opts) {
    // With files_only set, just the value flags that name a path are left; the result is empty
    // when none qualifies.
    if (!o.value || (files_only && !o.files)) continue;
    alts += (alts.empty() ? "" : "|") + ("--" + o.lng + (o.shrt.empty() ? "" : "|-" + o.shrt));
  }
  return alts;
}

// The tables of the completion logic shared by bash and zsh.
base::TemplateData shData(const std::vector<CmdModel>& cmds) {
  base::TemplateData is_sub{base::TemplateData::type::list}, value_flag{base::TemplateData::type::list},
      file_flag{base::TemplateData::type::list}, flags{base::TemplateData::type::list},
      args{base::TemplateData::type::list};
  for (const auto& m : cmds) {
    // The quotes hold a path with a space, such as 'config set', together as one shell word, and
    // give the root the visible key ''.
    std::string key = "'" + m.path + "'";
    if (!m.subs.empty()) {
      std::string alts;
      std::vector<std::string> names;
      for (const auto& [n, h] : m.subs) {
        alts += (alts.empty() ? "" : "|") + n;
        names.push_back(n);
      }
      is_sub.push_back(row({{"key", key}, {"alts", alts}}));
      // A command with subcommands offers their names as its arguments.
      auto a = row({{"key", key}, {"words", shWords(names)}});
      a.set("group", flag(true));
      a.set("files", flag(false));
      a.set("positions", flag(false));
      args.push_back(a);
    }
    // A command without value flags gets no row, so the template is never handed an empty list of
    // alternatives.
    if (auto vals = valueAlternatives(m, false); !vals.empty())
      value_flag.push_back(row({{"key", key}, {"alts", vals}}));
    if (auto files = valueAlternatives(m, true); !files.empty())
      file_flag.push_back(row({{"key", key}, {"alts", files}}));
    flags.push_back(row({{"key", key}, {"words", shWords(flagWords(m))}}));
    // Subcommands take precedence over words and files, so a key has at most one row in args.
    if (m.subs.empty() && (!m.positions.empty() || m.files)) {
      auto a = row({{"key", key}, {"slots", std::to_string(m.word_slots)}});
      a.set("group", flag(false));
      a.set("files", flag(m.files));
      // Files win over words. As the enclosing test requires one of the two, exactly one of group,
      // files and positions is true in every args row.
      a.set("positions", flag(!m.files && !m.positions.empty()));
      base::TemplateData pos{base::TemplateData::type::list};
      for (size_t i = 0; i < m.positions.size(); ++i) {
        // The index is that of the argument, not of the row: with words for the first and third
        // arguments only, the rows carry 0 and 2.
        if (!m.positions[i].empty()) pos.push_back(row({{"n", std::to_string(i)}, {"words", shWords(m.positions[i])}}));
      }
      a.set("pos", pos);
      args.push_back(a);
    }
  }
  base::TemplateData d{base::TemplateData::type::object};
  d.set("is_sub", is_sub);
  d.set("value_flag", value_flag);
  d.set("file_flag", file_flag);
  d.set("flags", flags);
  d.set("args", args);
  return d;
}

// bash and zsh: their own front over the shared POSIX shell logic.
Result<std::string> shCompletion(const Tree& tree, const char* front) {
  // Rendered in two passes: the shared logic first, then its text as the single value of the front
  // template.
  auto core = base::RenderEmbedded("cmd/templates/completion-core.sh.tmpl", shData(model(tree)));
  if (!core) return Fail(core.error());
  base::TemplateData d{base::TemplateData::type::object};
  d.set("core", *core);
  return base::RenderEmbedded(front, d);
}

}  // namespace

Result<std::string> BashCompletion(const Tree& tree) {
  return shCompletion(tree, "cmd/templates/completion.bash.tmpl");
}

Result<std::string> ZshCompletion(const Tree& tree) { return shCompletion(tree, "cmd/templates/completion.zsh.tmpl"); }

Result<std::string> FishCompletion(const Tree& tree) {
  auto cmds = model(tree);
  base::TemplateData is_sub{base::TemplateData::type::list}, value_flag{base::TemplateData::type::list},
      commands{base::TemplateData::type::list};
  for (const auto& m : cmds) {
    if (!m.subs.empty()) {
      std::string names;
      for (const auto& [n, h] : m.subs) names += " " + n;
      // Only the key is quoted; the names remain a bare list separated by spaces.
      is_sub.push_back(row({{"key", fishQuote(m.path)}, {"words", names}}));
    }
    std::string vals;
    for (const auto& o : m.opts) {
      if (!o.value) continue;
      vals += " --" + o.lng + (o.shrt.empty() ? "" : " -" + o.shrt);
    }
    if (!vals.empty()) value_flag.push_back(row({{"key", fishQuote(m.path)}, {"words", vals}}));

    base::TemplateData c{base::TemplateData::type::object};
    // Quoted twice, because the path is an argument inside a condition that is itself one
    // argument. For "config set" the inner text is __qorctl_at 'config set', and the outer pass
    // escapes those quotes.
    c.set("at", fishQuote("__qorctl_at " + fishQuote(m.path)));
    base::TemplateData subs{base::TemplateData::type::list}, opts{base::TemplateData::type::list};
    for (const auto& [n, h] : m.subs) subs.push_back(row({{"name", fishQuote(n)}, {"help", fishQuote(h)}}));
    for (const auto& o : m.opts) {
      // In fish, -r makes the option require a value, -F allows file names for it and -f rules
      // them out. A flag without a value gets none of these.
      opts.push_back(row({{"short", o.shrt.empty() ? "" : " -s " + o.shrt},
                          {"long", o.lng},
                          {"value", o.value ? (o.files ? " -r -F" : " -r -f") : ""},
                          {"help", fishQuote(o.help)}}));
    }
    c.set("subs", subs);
    c.set("opts", opts);
    const bool leaf = m.subs.empty();
    c.set("files_slot", flag(leaf && m.files));
    if (leaf && m.files) {
      // Set only when files_slot is true; the condition then carries the number of slots as a
      // further argument.
      c.set("slot", fishQuote("__qorctl_at " + fishQuote(m.path) + " " + std::to_string(m.word_slots)));
    }
    base::TemplateData positions{base::TemplateData::type::list};
    // The leaf and files tests sit in the loop condition, so a group or a command that takes files
    // gets an empty list.
    for (size_t i = 0; leaf && !m.files && i < m.positions.size(); ++i) {
      if (m.positions[i].empty()) continue;
      std::string words;
      // Joined without a leading space, unlike shWords, since the whole list is quoted as one
      // string.
      for (const auto& w : m.positions[i]) words += (words.empty() ? "" : " ") + w;
      positions.push_back(row({{"slot", fishQuote("__qorctl_arg " + fishQuote(m.path) + " " + std::to_string(i))},
                               {"words", fishQuote(words)}}));
    }
    c.set("positions", positions);
    commands.push_back(c);
  }
  base::TemplateData d{base::TemplateData::type::object};
  d.set("is_sub", is_sub);
  d.set("value_flag", value_flag);
  d.set("commands", commands);
  return base::RenderEmbedded("cmd/templates/completion.fish.tmpl", d);
}

}  // namespace qor::cmd
