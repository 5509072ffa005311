#include "compose/quoting.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace qor::compose {

namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool plainSafeChar(char c) {
  return isAlnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '=' || c == ':' ||
         c == '@' || c == '+' || c == '%';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Words that YAML 1.1 or 1.2 readers resolve to booleans or null.
bool reservedWord(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kWords = {"y",  "n",    "yes",   "no",  "true",
                                                             "false", "on", "off", "null"};
  const std::string l = lower(s);
  return std::find(kWords.begin(), kWords.end(), l) != kWords.end();
}

// Text starting with a digit made only of the characters of numbers, dates
// and sexagesimal values (1_000, 0x1f, 1e3, 2.0, 2001-12-14, 1:20) may be
// read as a number or a date.
bool mayBeNumberOrDate(std::string_view s) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == 'o' ||
           c == 'O' || c == '_' || c == '.' || c == ':' || c == '+' || c == '-';
  });
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string EscapeInterpolation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string YAMLScalar(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), plainSafeChar) &&
               (isAlnum(s[0]) || s[0] == '/' || s[0] == '_') && s.back() != ':' &&
               !reservedWord(s) && !mayBeNumberOrDate(s);
  return plain ? std::string(s) : YAMLDoubleQuoted(s);
}

std::string YAMLDoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      // Not UTF-8: YAML cannot carry the byte; write it as the code point
      // of the same number, the closest a YAML file can say.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ShellWord(std::string_view s) {
  const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '@' || c == '%' ||
           c == '+' || c == ':' || c == ',';
  });
  return bare ? std::string(s) : base::ShellQuote(s);
}

}  // namespace qor::compose
