/*
 * Doubles each dollar sign: "a$b" becomes "a$$b", which Compose reads as "a$b".
 */
#include "compose/quoting.hpp"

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

}  // namespace qor::compose
