/*
 * Splits a URL into its parts by cutting pieces off the text in a fixed order. ParseURL takes off
 * the fragment and wraps errors with the quoted input; parse then removes the scheme and the
 * query, hands what lies between "//" and the next '/' to parseAuthority, and keeps the rest as
 * the path. Each piece is cut out before unescape decodes it, so an escaped delimiter such as %2F
 * or %3F is never taken for a real one. The query and the opaque part stay undecoded.
 */
#include "config/url.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace qor::config {

namespace {

enum class Mode { Path, Host, UserPassword, Fragment };

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that isHex accepted; anything else would fall into the last branch and give
// a meaningless number.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters that would have to be escaped in a host name.
bool hostNeedsEscape(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return false;
  static constexpr std::string_view allowed = "-_.~!$&'()*+,;=:[]<>\"";
  return allowed.find(c) == std::string_view::npos;
}

// Decodes %XX, so "%4f" becomes 4 * 16 + 15 = 79, the letter O. A '+' stays a '+'. Only Host
// changes the rules; the other modes behave alike.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", base::Quote(bad)));
      }
      // In a host only non-ASCII bytes and '%' itself may be escaped, so "%C3" and "%25" pass and
      // "%41" does not. Comparing as text works because both sides have three characters and the
      // digits sort before the letters.
      if (mode == Mode::Host && s.substr(i, 3) < "%80" && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && hostNeedsEscape(c)) {
      return Fail(Errorf("invalid character {} in host name", base::Quote(std::string_view(&s[i], 1))));
    }
    out += c;
  }
  return out;
}

// Checks the form and not the range. No port at all and a lone ':' are both accepted.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // The colons inside the brackets belong to the address, so only what follows the last ']' is
    // read as a port: "[::1]:80" leaves ":80". The returned host keeps both brackets and port.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", base::Quote(colonPort)));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", base::Quote(colonPort)));
  }
  return unescape(host, Mode::Host);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates, so an earlier one stays in the userinfo. The host is parsed first, and
  // its error wins when both sides are bad. User receives the decoded text, with name and password
  // still joined by ':'.
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.Host = *host;
  if (at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
    auto user = unescape(userinfo, Mode::UserPassword);
    if (!user) return Fail(user.error());
    u.User = *user;
  }
  return {};
}

Result<URL> parse(std::string_view raw) {
  URL u;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(Error("net/url: invalid control character in URL"));
  }
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme: letters first, then letters, digits, '+', '-', '.' up to ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is taken to have none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      u.Scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A single '?' at the very end is an empty query and is dropped. Otherwise the first '?' splits,
  // and later ones stay in RawQuery.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Fail(Error("first path segment in URL cannot contain colon"));
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    std::string_view path;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return Fail(st.error());
    rest = path;
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return Fail(path.error());
  u.Path = *path;
  return u;
}

}  // namespace

Result<URL> ParseURL(const std::string& raw) {
  std::string_view body = raw;
  std::string_view frag;
  bool hasFrag = false;
  // The fragment goes first, so a '?' or '/' after the '#' cannot be mistaken for the start of a
  // query or path.
  if (auto hash = body.find('#'); hash != std::string_view::npos) {
    frag = body.substr(hash + 1);
    body = body.substr(0, hash);
    hasFrag = true;
  }
  auto wrap = [&](const Error& e) { return Error(fmt::format("parse {}: {}", base::Quote(raw), e.message()), e); };
  auto u = parse(body);
  if (!u) return Fail(wrap(u.error()));
  if (hasFrag) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return Fail(wrap(f.error()));
    u->Fragment = *f;
  }
  return u;
}

}  // namespace qor::config
