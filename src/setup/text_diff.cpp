#include "setup/text_diff.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "setup/envfile.hpp"

namespace qor::setup {

namespace {

constexpr size_t kContext = 3;
// Above this many cells the line matching gives up and shows the whole file
// replaced (generated files are a few hundred lines).
constexpr size_t kMaxCells = 4'000'000;

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Where the value of the first secret assignment of `line` begins ("NAME=" or
// "NAME:" and any blanks after it), or nothing.
std::optional<size_t> secretValueStart(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    if (!identChar(line[i]) || (i > 0 && identChar(line[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < line.size() && identChar(line[j])) ++j;
    if (j < line.size() && (line[j] == '=' || line[j] == ':') && config::IsSecretName(line.substr(i, j - i))) {
      size_t v = j + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      return v;
    }
    i = j;
  }
  return std::nullopt;
}

std::string unquote(std::string_view v) {
  std::string s = base::TrimSpace(v);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

enum class Op { Keep, Del, Add };
struct Edit {
  Op op;
  size_t a;  // line index in before (Keep, Del)
  size_t b;  // line index in after (Keep, Add)
};

// The edit script by longest common subsequence.
std::vector<Edit> editScript(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<Edit> out;
  const size_t n = a.size(), m = b.size();
  if ((n + 1) * (m + 1) > kMaxCells) {
    for (size_t i = 0; i < n; ++i) out.push_back({Op::Del, i, 0});
    for (size_t j = 0; j < m; ++j) out.push_back({Op::Add, n, j});
    return out;
  }
  // lcs[i][j]: common lines of a[i..] and b[j..].
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.push_back({Op::Keep, i++, j++});
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out.push_back({Op::Del, i++, j});  // removals before additions, as diff writes them
    } else {
      out.push_back({Op::Add, i, j++});
    }
  }
  return out;
}

// "start,count" of a hunk side, as unified diffs write it.
std::string range(size_t start, size_t count) {
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

}  // namespace

SecretMask::SecretMask(const config::Config& cfg) {
  for (const auto& s : config::Secrets(cfg)) AddValue(s);
}

void SecretMask::AddValue(std::string_view value) {
  if (value.size() < config::kMinMaskedValue) return;
  std::string v(value);
  if (std::find(values_.begin(), values_.end(), v) != values_.end()) return;
  values_.push_back(std::move(v));
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
}

void SecretMask::AddValuesFrom(std::string_view text) {
  for (const auto& l : lines(text)) {
    if (auto start = secretValueStart(l)) AddValue(unquote(std::string_view(l).substr(*start)));
  }
}

std::string SecretMask::Line(std::string_view line) const {
  std::string out = config::ReplaceSecrets(line, values_);
  if (auto start = secretValueStart(out); start && *start < out.size()) {
    out = out.substr(0, *start) + config::kMaskedSecret;
  }
  return config::MaskURLCredentials(out);
}

std::string UnifiedDiff(std::string_view before, std::string_view after, const std::string& before_label,
                        const std::string& after_label, const SecretMask& mask) {
  if (before == after) return "";
  const auto a = lines(before);
  const auto b = lines(after);
  const auto edits = editScript(a, b);
  std::string out = fmt::format("--- {}\n+++ {}\n", before_label, after_label);
  size_t k = 0;
  while (k < edits.size()) {
    // The next change, with its context before and after; changes closer
    // than twice the context share one hunk.
    size_t first = k;
    while (first < edits.size() && edits[first].op == Op::Keep) ++first;
    if (first == edits.size()) break;
    size_t begin = first >= kContext ? first - kContext : 0;
    begin = std::max(begin, k);
    size_t end = first;
    size_t keeps = 0;
    for (size_t x = first; x < edits.size(); ++x) {
      if (edits[x].op == Op::Keep) {
        if (++keeps > 2 * kContext) break;
      } else {
        keeps = 0;
        end = x + 1;
      }
    }
    const size_t stop = std::min(edits.size(), end + kContext);
    size_t na = 0, nb = 0;
    for (size_t x = begin; x < stop; ++x) {
      if (edits[x].op != Op::Add) ++na;
      if (edits[x].op != Op::Del) ++nb;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(edits[begin].a, na), range(edits[begin].b, nb));
    // A removed and an added line that mask alike differ only in a secret:
    // the added one says so, or the change would read as no change.
    std::multiset<std::string> removed;
    for (size_t x = begin; x < stop; ++x) {
      if (edits[x].op == Op::Del) removed.insert(mask.Line(a[edits[x].a]));
    }
    for (size_t x = begin; x < stop; ++x) {
      const Edit& e = edits[x];
      switch (e.op) {
        case Op::Keep: out += " " + mask.Line(a[e.a]) + "\n"; break;
        case Op::Del: out += "-" + mask.Line(a[e.a]) + "\n"; break;
        case Op::Add: {
          const std::string line = mask.Line(b[e.b]);
          auto same = removed.find(line);
          out += "+" + line;
          if (same != removed.end() && line != b[e.b]) {
            out += "  (valor secreto alterado)";
            removed.erase(same);
          }
          out += "\n";
          break;
        }
      }
    }
    k = stop;
  }
  return out;
}

std::string EnvChanges(std::string_view before, std::string_view after, const SecretMask& mask) {
  const auto old = ReadEnv(before);
  const auto now = ReadEnv(after);
  std::map<std::string, std::string> oldByKey;
  for (const auto& e : old) oldByKey[e.name] = e.value;
  std::map<std::string, bool> seen;
  // A value is shown whole on its one line: a secret as the mask, anything
  // else through the mask and, when it holds a control character, quoted
  // with escapes.
  auto shown = [&mask](const std::string& key, const std::string& value) {
    if (config::IsSecretName(key) && !value.empty()) return std::string(config::kMaskedSecret);
    std::string v = mask.Line(value);
    if (config::ControlCharacter(v)) v = base::Quote(v);
    return v;
  };
  std::string out;
  for (const auto& e : now) {
    seen[e.name] = true;
    auto it = oldByKey.find(e.name);
    if (it == oldByKey.end()) {
      out += fmt::format("  + {}={}\n", e.name, shown(e.name, e.value));
    } else if (it->second != e.value) {
      const std::string from = shown(e.name, it->second);
      const std::string to = shown(e.name, e.value);
      // Two masks look alike: say that the secret behind them changed.
      out += fmt::format("  ~ {}: {} -> {}{}\n", e.name, from, to, from == to ? " (valor secreto alterado)" : "");
    }
  }
  for (const auto& e : old) {
    if (!seen.count(e.name)) out += fmt::format("  - {}={}\n", e.name, shown(e.name, e.value));
  }
  return out;
}

}  // namespace qor::setup
