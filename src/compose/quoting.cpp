#include "compose/quoting.hpp"

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"

namespace qor::compose {

std::string EscapeInterpolation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string ShellWord(std::string_view s) {
  const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '/' || c == '-' ||
           c == '@' || c == '%' || c == '+' || c == ':' || c == ',';
  });
  return bare ? std::string(s) : base::ShellQuote(s);
}

}  // namespace qor::compose
