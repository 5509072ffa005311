// The configuration file's YAML layout: fixed key order, 4-space indentation,
// texts plain wherever every reader takes them back unchanged.

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/yaml_scalar.hpp"
#include "config/config.hpp"

namespace qor::config {

namespace {

// True when the configuration's reader gives `text` back from a plain
// scalar: the file is read by it alone.
bool readerTakesPlain(std::string_view text) {
  if (text.empty() || ControlCharacter(text) || text.front() == ' ' || text.back() == ' ') return false;
  try {
    const YAML::Node doc = YAML::Load(fmt::format("k: {}\n", text));
    return doc.IsMap() && doc.size() == 1 && doc["k"].IsScalar() && doc["k"].Scalar() == text;
  } catch (const std::exception&) {
    return false;
  }
}

void line(std::string& out, size_t depth, std::string_view text) {
  out.append(depth * 4, ' ');
  out += text;
  out += '\n';
}

}  // namespace

// Bytes that are not UTF-8 stay as they are: the reader keeps them, so a
// password saved is the password read back.
std::string FormatScalar(std::string_view text) { return base::YAMLScalar(text, base::InvalidUTF8::Keep); }

namespace {

// The file's text; `shown` writes a secret shown by its first characters
// plain wherever the reader takes it so (config show).
// What a file without a key reads as: the record's own defaults.
const Config kUnset{};

std::string marshal(const Config& c, bool shown) {
  // Every key in the table's order; a mapping's header is written where the
  // first of its keys comes, whether that key is written or not.
  std::string out;
  std::vector<std::string> open;  // the mappings the last key was in
  for (const auto& k : Keys()) {
    auto parts = SplitKey(k.name);
    const std::string leaf = parts.back();
    parts.pop_back();
    size_t same = 0;
    while (same < open.size() && same < parts.size() && open[same] == parts[same]) ++same;
    for (size_t d = same; d < parts.size(); ++d) line(out, d, parts[d] + ":");
    open = parts;
    const size_t depth = parts.size();
    if (k.kind == KeyKind::Integer) {
      if (k.omit_empty && !shown && k.Number(c) == k.Number(kUnset)) continue;
      line(out, depth, fmt::format("{}: {}", leaf, k.Number(c)));
      continue;
    }
    const std::string& value = k.Text(c);
    // config show leaves out only what is empty: a default in force is shown.
    if (k.omit_empty && (value.empty() || (!shown && value == k.Text(kUnset)))) continue;
    const bool plain = shown && k.prefix_shown && readerTakesPlain(value);
    line(out, depth, fmt::format("{}: {}", leaf, plain ? value : FormatScalar(value)));
  }
  return out;
}

}  // namespace

Result<std::string> Marshal(const Config& c) { return marshal(c, false); }

Result<std::string> MarshalMasked(const Config& c) { return marshal(Masked(c), true); }

}  // namespace qor::config
