// Reading the configuration file into a record. yaml-cpp accepts repeated keys
// and converts freely between scalar types, so both are checked here, and the
// messages follow the familiar "yaml: ..." forms.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/reader.hpp"

namespace qor::config {

namespace {

const std::string kStrTag = "tag:yaml.org,2002:str";
const std::string kIntTag = "tag:yaml.org,2002:int";

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

bool isQuotedOrStr(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == kStrTag; }

// Digits with optional underscores in the given base; false when any other
// character appears or nothing is left.
bool parseDigits(std::string_view s, int base, uint64_t& out) {
  std::string digits;
  for (char c : s) {
    if (c == '_') continue;
    digits += c;
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    if (v >= base) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

enum class IntParse { Ok, NotInt, Overflow };

// A plain scalar read as a YAML integer: decimal, 0x, 0o or 0b, optional sign.
IntParse plainInt(std::string_view s, int64_t& out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '_') return IntParse::NotInt;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X'))
    base = 16;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O'))
    base = 8;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B'))
    base = 2;
  if (base != 10) body.remove_prefix(2);
  uint64_t mag = 0;
  if (!parseDigits(body, base, mag)) {
    // Still an integer in form, only too large: report it as an int that does not fit.
    bool allDigits = !body.empty();
    for (char c : body) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '_')) allDigits = false;
      if (base == 10 && !(std::isdigit(static_cast<unsigned char>(c)) || c == '_')) allDigits = false;
    }
    return allDigits ? IntParse::Overflow : IntParse::NotInt;
  }
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return IntParse::Overflow;
    out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return IntParse::Overflow;
    out = static_cast<int64_t>(mag);
  }
  return IntParse::Ok;
}

bool isPlainBool(const std::string& s) {
  static const char* words[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  for (auto* w : words)
    if (s == w) return true;
  return false;
}

bool isPlainFloat(const std::string& s) {
  if (s == ".inf" || s == "+.inf" || s == "-.inf" || s == ".nan" || s == ".Inf" || s == ".NaN" || s == ".INF" ||
      s == ".NAN" || s == "-.Inf" || s == "+.Inf" || s == "-.INF" || s == "+.INF")
    return true;
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0' && s.find_first_of("0123456789") != std::string::npos &&
         s.find_first_not_of("0123456789+-.eE") == std::string::npos;
}

// The tag a Go-style message names for a node.
std::string shortTag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  if (isQuotedOrStr(n)) return "!!str";
  const std::string& v = n.Scalar();
  int64_t dummy;
  if (plainInt(v, dummy) != IntParse::NotInt) return "!!int";
  if (isPlainBool(v)) return "!!bool";
  if (isPlainFloat(v)) return "!!float";
  return "!!str";
}

// The keys of the file as the mappings that hold them.
struct KeyTree {
  std::string name;          // the last part of the dotted path
  std::string type;          // the record type of a mapping, for messages
  const Key* key = nullptr;  // set for a value
  std::vector<KeyTree> children;

  const KeyTree* Child(std::string_view part) const {
    for (const auto& c : children) {
      if (c.name == part) return &c;
    }
    return nullptr;
  }
};

const KeyTree& keyTree() {
  static const KeyTree tree = [] {
    KeyTree root;
    root.type = SectionType("");
    for (const auto& k : Keys()) {
      KeyTree* node = &root;
      std::string path;
      for (const auto& part : SplitKey(k.name)) {
        path += path.empty() ? part : "." + part;
        auto it = std::find_if(node->children.begin(), node->children.end(),
                               [&](const KeyTree& c) { return c.name == part; });
        if (it == node->children.end()) {
          node->children.push_back(KeyTree{part, SectionType(path), nullptr, {}});
          it = std::prev(node->children.end());
        }
        node = &*it;
      }
      node->key = &k;
    }
    return root;
  }();
  return tree;
}

class Decoder {
 public:
  std::vector<std::string> errors;

  void typeError(const YAML::Node& n, std::string_view into) {
    std::string value;
    if (n.IsScalar()) {
      const std::string& v = n.Scalar();
      value = v.size() > 10 ? fmt::format(" `{}...`", v.substr(0, 7)) : fmt::format(" `{}`", v);
    }
    errors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", lineOf(n), shortTag(n), value, into));
  }

  void text(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsScalar()) {
      typeError(n, "string");
      return;
    }
    out = n.Scalar();
  }

  void integer(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    if (!n.IsScalar() || (isQuotedOrStr(n) && n.Tag() != kIntTag)) {
      typeError(n, "int64");
      return;
    }
    int64_t v = 0;
    if (plainInt(n.Scalar(), v) != IntParse::Ok) {
      typeError(n, "int64");
      return;
    }
    out = v;
  }

  // Reads `n` into what `at` describes: a key's value, or a mapping whose
  // known keys are each visited once. A key repeated in the same mapping is
  // an error wherever it appears.
  void read(const YAML::Node& n, const KeyTree& at, Config& c) {
    if (at.key != nullptr) {
      if (at.key->kind == KeyKind::Integer) {
        integer(n, at.key->Number(c));
      } else {
        text(n, at.key->Text(c));
      }
      return;
    }
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      typeError(n, at.type);
      return;
    }
    std::map<std::string, int, std::less<>> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // The iterator's -> hands out a temporary pair: copy the key node
      // (a cheap handle) instead of binding a reference into it.
      const YAML::Node key = it->first;
      if (!key.IsScalar()) continue;
      const std::string& k = key.Scalar();
      auto [pos, fresh] = seen.emplace(k, lineOf(key));
      if (!fresh) {
        errors.push_back(
            fmt::format("line {}: mapping key \"{}\" already defined at line {}", lineOf(key), k, pos->second));
        continue;
      }
      if (const KeyTree* f = at.Child(k)) read(it->second, *f, c);
    }
  }
};

}  // namespace

Result<Config> ParseYAML(const std::string& text) {
  Config cfg;
  try {
    YAML::Node doc = YAML::Load(text);
    Decoder d;
    d.read(doc, keyTree(), cfg);
    if (!d.errors.empty()) {
      std::string msg = "yaml: unmarshal errors:";
      for (const auto& e : d.errors) msg += "\n  " + e;
      return Fail(Error(msg));
    }
  } catch (const YAML::ParserException& e) {
    return Fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: {}", e.msg));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  return cfg;
}

}  // namespace qor::config
