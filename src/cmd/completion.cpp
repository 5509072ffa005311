#include "cmd/completion.hpp"

#include <algorithm>

#include <fmt/format.h>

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
  std::string path;  // below the root: "", "config", "config set"
  std::vector<std::pair<std::string, std::string>> subs;  // name, short help
  std::vector<OptModel> opts;
  std::vector<std::string> words;
  bool files = false;
  int word_slots = 0;  // how many leading arguments complete
};

std::vector<CmdModel> model(const Tree& tree) {
  std::vector<CmdModel> out;
  std::vector<const CLI::App*> todo = {&tree.root()};
  while (!todo.empty()) {
    const CLI::App* app = todo.front();
    todo.erase(todo.begin());
    CmdModel m;
    std::string full = Tree::Path(app);
    m.path = full == "qorctl" ? "" : full.substr(std::string("qorctl ").size());
    for (const CLI::App* c : tree.Children(app)) {
      const CommandInfo* ci = tree.Info(c);
      m.subs.emplace_back(c->get_name(), ci ? ci->short_help : "");
      todo.push_back(c);
    }
    for (const auto& eo : tree.Options(app)) {
      OptModel o;
      o.lng = OptionName(eo.opt);
      if (!eo.opt->get_snames().empty()) o.shrt = eo.opt->get_snames().front();
      o.help = o.lng == "help" ? "help for " + app->get_name() : eo.opt->get_description();
      o.value = !IsFlag(eo.opt);
      o.files = o.value && IsPathOption(o.lng);
      m.opts.push_back(o);
    }
    std::sort(m.opts.begin(), m.opts.end(), [](const OptModel& a, const OptModel& b) { return a.lng < b.lng; });
    if (const CommandInfo* info = tree.Info(app); info != nullptr && info->action) {
      m.words = info->completion.words;
      m.files = info->completion.files;
      switch (info->rule.kind) {
        case ArgRule::Kind::AtMost:
        case ArgRule::Kind::Exactly:
          m.word_slots = info->rule.n;
          break;
        default:
          m.word_slots = 1;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string shWords(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += " " + w;
  return s;
}

std::vector<std::string> flagWords(const CmdModel& m) {
  std::vector<std::string> w;
  for (const auto& o : m.opts) w.push_back("--" + o.lng);
  for (const auto& o : m.opts) {
    if (!o.shrt.empty()) w.push_back("-" + o.shrt);
  }
  return w;
}

// The completion logic shared by bash and zsh: plain POSIX shell with no
// arrays and no word splitting, so both shells run it alike.
std::string shCore(const std::vector<CmdModel>& cmds) {
  std::string is_sub, value_flag, file_flag, flags, args;
  for (const auto& m : cmds) {
    std::string key = "'" + m.path + "'";
    if (!m.subs.empty()) {
      std::string alts;
      for (const auto& [n, h] : m.subs) alts += (alts.empty() ? "" : "|") + n;
      is_sub += fmt::format("        {}) case \"$2\" in {}) return 0 ;; esac ;;\n", key, alts);
      std::vector<std::string> names;
      for (const auto& [n, h] : m.subs) names.push_back(n);
      args += fmt::format("        {}) __qorctl_emit \"$3\"{} ;;\n", key, shWords(names));
    }
    std::string vals, files;
    for (const auto& o : m.opts) {
      if (!o.value) continue;
      std::string alt = "--" + o.lng + (o.shrt.empty() ? "" : "|-" + o.shrt);
      vals += (vals.empty() ? "" : "|") + alt;
      if (o.files) files += (files.empty() ? "" : "|") + alt;
    }
    if (!vals.empty()) value_flag += fmt::format("        {}) case \"$2\" in {}) return 0 ;; esac ;;\n", key, vals);
    if (!files.empty()) file_flag += fmt::format("        {}) case \"$2\" in {}) return 0 ;; esac ;;\n", key, files);
    flags += fmt::format("        {}) __qorctl_emit \"$2\"{} ;;\n", key, shWords(flagWords(m)));
    if (m.subs.empty() && (!m.words.empty() || m.files)) {
      std::string what = m.files ? "echo __files__" : "__qorctl_emit \"$3\"" + shWords(m.words);
      args += fmt::format("        {}) [ \"$2\" -lt {} ] && {} ;;\n", key, m.word_slots, what);
    }
  }
  return fmt::format(R"SH(# Prints the candidates starting with $1, one per line, or the single line
# __files__ when file names are wanted.
__qorctl_emit() {{
    local cur="$1" c
    shift
    for c in "$@"; do
        case "$c" in "$cur"*) printf '%s\n' "$c" ;; esac
    done
}}

__qorctl_is_sub() {{
    case "$1" in
{}    esac
    return 1
}}

__qorctl_value_flag() {{
    case "$1" in
{}    esac
    return 1
}}

__qorctl_file_flag() {{
    case "$1" in
{}    esac
    return 1
}}

__qorctl_flags() {{
    case "$1" in
{}    esac
}}

__qorctl_args() {{
    case "$1" in
{}    esac
    return 0
}}

# __qorctl_candidates CUR WORD...: WORD... are the words typed before CUR.
__qorctl_candidates() {{
    local cur="$1" cmdpath="" nargs=0 skip=0 vflag="" w
    shift
    for w in "$@"; do
        if [ "$skip" = 1 ]; then
            skip=0
            [ "$w" = "=" ] && skip=1
            continue
        fi
        case "$w" in
            -*=*) continue ;;
            -*)
                if __qorctl_value_flag "$cmdpath" "$w"; then
                    skip=1
                    vflag="$w"
                fi
                continue ;;
        esac
        if [ "$nargs" = 0 ] && __qorctl_is_sub "$cmdpath" "$w"; then
            cmdpath="${{cmdpath:+$cmdpath }}$w"
        else
            nargs=$((nargs + 1))
        fi
    done
    if [ "$skip" = 1 ]; then
        if __qorctl_file_flag "$cmdpath" "$vflag"; then echo __files__; fi
        return 0
    fi
    case "$cur" in
        -*) __qorctl_flags "$cmdpath" "$cur"; return 0 ;;
    esac
    __qorctl_args "$cmdpath" "$nargs" "$cur"
}}
)SH",
                     is_sub, value_flag, file_flag, flags, args);
}

std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string BashCompletion(const Tree& tree) {
  return "# bash completion for qorctl\n\n" + shCore(model(tree)) + R"SH(
_qorctl() {
    local cur="${COMP_WORDS[COMP_CWORD]}" out line
    local -a before=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    # "--config=" is split by bash at the "=".
    if [[ $cur == "=" ]]; then
        before+=("=")
        cur=""
    fi
    COMPREPLY=()
    out="$(__qorctl_candidates "$cur" "${before[@]}")"
    if [[ $out == __files__ ]]; then
        compopt -o filenames 2>/dev/null
        while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -- "$cur")
        return 0
    fi
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done <<< "$out"
    return 0
}

complete -F _qorctl qorctl
)SH";
}

std::string ZshCompletion(const Tree& tree) {
  return "#compdef qorctl\n# zsh completion for qorctl\n\n" + shCore(model(tree)) + R"SH(
_qorctl() {
    local cur="${words[CURRENT]}" out
    local -a cands
    out="$(__qorctl_candidates "$cur" "${(@)words[2,CURRENT-1]}")"
    if [[ "$out" == __files__ ]]; then
        _files
        return
    fi
    cands=("${(@f)out}")
    cands=(${cands:#})
    (( ${#cands} )) && compadd -- "${cands[@]}"
    return 0
}

if [ "$funcstack[1]" = "_qorctl" ]; then
    _qorctl "$@"
else
    compdef _qorctl qorctl
fi
)SH";
}

std::string FishCompletion(const Tree& tree) {
  auto cmds = model(tree);
  std::string is_sub, value_flag;
  for (const auto& m : cmds) {
    if (!m.subs.empty()) {
      std::string names;
      for (const auto& [n, h] : m.subs) names += " " + n;
      is_sub += fmt::format("        case {}\n            contains -- $argv[2]{}\n            return\n",
                            fishQuote(m.path), names);
    }
    std::string vals;
    for (const auto& o : m.opts) {
      if (!o.value) continue;
      vals += " --" + o.lng + (o.shrt.empty() ? "" : " -" + o.shrt);
    }
    if (!vals.empty()) {
      value_flag += fmt::format("        case {}\n            contains -- $argv[2]{}\n            return\n",
                                fishQuote(m.path), vals);
    }
  }
  std::string out = fmt::format(R"SH(# fish completion for qorctl

function __qorctl_is_sub
    switch $argv[1]
{}    end
    return 1
end

function __qorctl_value_flag
    switch $argv[1]
{}    end
    return 1
end

# Prints the command path typed so far and the number of its arguments.
function __qorctl_state
    set -l toks (commandline -opc)
    set -e toks[1]
    set -l cmdpath ''
    set -l nargs 0
    set -l skip 0
    for w in $toks
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case '-*=*'
                continue
            case '-*'
                if __qorctl_value_flag "$cmdpath" $w
                    set skip 1
                end
                continue
        end
        if test $nargs = 0; and __qorctl_is_sub "$cmdpath" $w
            set cmdpath (string trim -- "$cmdpath $w")
        else
            set nargs (math $nargs + 1)
        end
    end
    echo $cmdpath
    echo $nargs
end

# True when the command path is $argv[1] (and, given $argv[2], fewer
# arguments than that were typed).
function __qorctl_at
    set -l st (__qorctl_state)
    test "$st[1]" = "$argv[1]"; or return 1
    test (count $argv) -lt 2; and return 0
    test $st[2] -lt $argv[2]
end

complete -c qorctl -f
)SH",
                                is_sub, value_flag);
  for (const auto& m : cmds) {
    std::string at = fishQuote("__qorctl_at " + fishQuote(m.path));
    for (const auto& [n, h] : m.subs) {
      out += fmt::format("complete -c qorctl -n {} -a {} -d {}\n", at, fishQuote(n), fishQuote(h));
    }
    for (const auto& o : m.opts) {
      out += fmt::format("complete -c qorctl -n {}{} -l {}{} -d {}\n", at, o.shrt.empty() ? "" : " -s " + o.shrt,
                         o.lng, o.value ? (o.files ? " -r -F" : " -r -f") : "", fishQuote(o.help));
    }
    if (m.subs.empty() && (!m.words.empty() || m.files)) {
      std::string slot = fishQuote("__qorctl_at " + fishQuote(m.path) + " " + std::to_string(m.word_slots));
      if (m.files) {
        out += fmt::format("complete -c qorctl -n {} -F\n", slot);
      } else {
        std::string words;
        for (const auto& w : m.words) words += (words.empty() ? "" : " ") + w;
        out += fmt::format("complete -c qorctl -k -n {} -a {}\n", slot, fishQuote(words));
      }
    }
  }
  return out;
}

}  // namespace qor::cmd
