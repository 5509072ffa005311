#pragma once
// Writing one text as a YAML scalar that every reader of our files takes back
// as that same text: yaml-cpp (the configuration), PyYAML (YAML 1.1, in
// docker-compose 1.x) and Go's yaml (YAML 1.2 with 1.1 leftovers, in
// Compose v2).

#include <string>
#include <string_view>

namespace qor::base {

// True when `s` may be written as a plain scalar in block context (a mapping
// value or a block sequence item): valid UTF-8 made of printable characters,
// no leading or trailing blank, no indicator at the start, no ": " or " #"
// inside, and nothing any of those readers resolves to another type — null,
// booleans of YAML 1.1 and 1.2 in any case, integers (with signs,
// underscores, 0b/0o/0x prefixes, leading zeros, base 60), floats, .inf and
// .nan, dates and timestamps, the merge and value keys.
bool YAMLPlainSafe(std::string_view s);

// What to do with bytes that are not UTF-8 inside a double-quoted scalar.
enum class InvalidUTF8 {
  // \xNN: a file for readers that refuse anything but UTF-8 (Compose). The
  // reader gets the code point of the same number.
  Escape,
  // The raw byte: a file read back by yaml-cpp, which keeps bytes as they are.
  Keep,
};

// A double-quoted scalar: quote, backslash, line breaks and every
// non-printable character escaped. Safe in block and flow context.
std::string YAMLDoubleQuoted(std::string_view s, InvalidUTF8 invalid = InvalidUTF8::Escape);

// Plain when YAMLPlainSafe, otherwise double-quoted.
std::string YAMLScalar(std::string_view s, InvalidUTF8 invalid = InvalidUTF8::Escape);

}  // namespace qor::base
