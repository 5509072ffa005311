/*
 * Chooses between writing a text bare and writing it in double quotes. Both paths read the text
 * through the same UTF-8 decoder: the plain test rejects it at the first bad or unprintable
 * sequence, then by its punctuation, then by words and patterns that a reader would turn into
 * another type. The quoting path accepts any input and works through it one code point at a time.
 * The patterns lean wide, since a needless pair of quotes does not change the value.
 */
#include "base/yaml_scalar.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <fmt/format.h>

namespace qor::base {

namespace {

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
  // A sequence cut off by the end of the text is refused here, before the loop reads its
  // continuation bytes.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80
  // that two bytes must reach. Surrogates and values above 0x10FFFF are refused too.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Printable in YAML and not a line break (NEL, LS and PS are breaks in 1.1),
// tab or byte order mark.
bool plainCodePoint(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp >= 0xA0 && cp <= 0xD7FF) return cp != 0x2028 && cp != 0x2029;
  if (cp >= 0xE000 && cp <= 0xFFFD) return cp != 0xFEFF;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

bool printableUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUTF8(s, i, cp);
    if (len == 0 || !plainCodePoint(cp)) return false;
    i += len;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Null and the booleans of YAML 1.1 and 1.2, compared in any case.
bool reservedWord(std::string_view s) {
  static constexpr std::array<std::string_view, 10> kWords = {"~",  "null", "true", "false", "yes",
                                                              "no", "on",   "off",  "y",     "n"};
  const std::string l = lower(s);
  return std::find(kWords.begin(), kWords.end(), l) != kWords.end();
}

// Numbers, dates and timestamps as any of the readers resolves them, a little
// wider than each one so that none is missed.
bool numberOrDate(const std::string& s) {
  static const std::regex kInt("[-+]?(0[bB][01_]+|0[oO][0-7_]+|0[xX][0-9a-fA-F_]+|[0-9][0-9_]*)");
  static const std::regex kBase60("[-+]?[0-9][0-9_]*(:[0-9_]+)+(\\.[0-9_]*)?");
  static const std::regex kFloat("[-+]?([0-9][0-9_]*(\\.[0-9._]*)?|\\.[0-9_][0-9._]*)([eE][-+]?[0-9_]+)?");
  static const std::regex kSpecial("[-+]?\\.(inf|nan)", std::regex::icase);
  static const std::regex kDate("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  auto any = [](const std::string& t) {
    return std::regex_match(t, kInt) || std::regex_match(t, kBase60) || std::regex_match(t, kFloat) ||
           std::regex_match(t, kSpecial) || std::regex_match(t, kDate);
  };
  if (any(s)) return true;
  // Go's reader drops every underscore before it parses a number.
  std::string bare;
  // "_1" matches no pattern as written, yet it becomes "1" here and is then caught as an integer.
  // When nothing was removed, the second match is skipped.
  std::copy_if(s.begin(), s.end(), std::back_inserter(bare), [](char c) { return c != '_'; });
  return bare != s && !bare.empty() && any(bare);
}

}  // namespace

bool YAMLPlainSafe(std::string_view s) {
  if (s.empty() || !printableUTF8(s)) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // Tested on the first character alone, so "a-b" may stay plain while "-5" and "---" are refused
  // before the number patterns see them.
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // A final colon would make the text a mapping key, and "..." at the start can end the document.
  if (s.starts_with("...") || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s == "<<" || s == "=") return false;
  return !reservedWord(s) && !numberOrDate(std::string(s));
}

std::string YAMLDoubleQuoted(std::string_view s, InvalidUTF8 invalid) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      if (invalid == InvalidUTF8::Keep) {
        out += s[i];
      } else {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      }
      // Only one byte is consumed, so decoding restarts at the very next one: E2 28 under Escape
      // gives \xE2 followed by a plain "(".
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
          // Two hex digits suffice, as the code points in this branch end at 0x9F.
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

std::string YAMLScalar(std::string_view s, InvalidUTF8 invalid) {
  // `invalid` matters only on the quoting path, since a text with undecodable bytes never passes
  // the plain test.
  return YAMLPlainSafe(s) ? std::string(s) : YAMLDoubleQuoted(s, invalid);
}

}  // namespace qor::base
