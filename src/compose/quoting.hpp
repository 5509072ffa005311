#pragma once
// Writing operator-typed values into a Compose file so that Compose hands the
// container exactly the text that was typed.

#include <string>
#include <string_view>

namespace qor::compose {

// Doubles every '$' so that Compose does not substitute variables.
std::string EscapeInterpolation(std::string_view s);

// One YAML scalar for block context: plain when a YAML 1.1 or 1.2 reader takes
// the plain text back as that same string, otherwise double-quoted.
std::string YAMLScalar(std::string_view s);

// Always a YAML double-quoted scalar; safe inside flow lists.
std::string YAMLDoubleQuoted(std::string_view s);

// One POSIX shell word: bare when it has no shell meaning, else single-quoted.
std::string ShellWord(std::string_view s);

}  // namespace qor::compose
