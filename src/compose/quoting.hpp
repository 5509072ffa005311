#pragma once
// Writing operator-typed values into a Compose file so that Compose hands the
// container exactly the text that was typed.

#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "base/yaml_scalar.hpp"

namespace qor::compose {

// Doubles every '$' so that Compose does not substitute variables.
std::string EscapeInterpolation(std::string_view s);

// YAML scalars follow the one rule of base/yaml_scalar.hpp: plain in block
// context when every reader takes the text back unchanged, otherwise
// double-quoted (always double-quoted inside flow lists). Bytes that are not
// UTF-8 are escaped, since Compose's readers refuse them.
using base::YAMLDoubleQuoted;
using base::YAMLScalar;

// One POSIX shell word: bare when it has no shell meaning, else single-quoted.
using base::ShellWord;

}  // namespace qor::compose
