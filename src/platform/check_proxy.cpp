#include "platform/check_proxy.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "config/config.hpp"

namespace qor::platform {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first variable of `names` that is set and not empty.
std::string firstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = env(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// host[:port] of one NO_PROXY entry or of the proxy's authority; IPv6 in brackets.
bool splitHostPort(std::string_view text, std::string& host, int64_t& port) {
  port = 0;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      host = std::string(text.substr(0, colon));
      rest = text.substr(colon);
    } else {
      host = std::string(text);
    }
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int64_t p = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  port = p;
  return true;
}

bool bypassed(const std::string& host, int64_t port, const std::string& no_proxy) {
  const std::string h = lower(host);
  for (auto entry : base::Split(no_proxy, ',')) {
    entry = lower(base::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string name;
    int64_t want_port = 0;
    if (!splitHostPort(entry, name, want_port)) continue;
    if (want_port != 0 && want_port != port) continue;
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    if (name.empty()) continue;
    if (h == name) return true;
    if (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

Result<std::optional<Proxy>> ProxyFor(const std::string& host, int64_t port, const EnvLookup& env) {
  const std::string raw = firstSet(env, {"HTTPS_PROXY", "https_proxy"});
  if (raw.empty()) return std::optional<Proxy>();
  if (bypassed(host, port, firstSet(env, {"NO_PROXY", "no_proxy"}))) return std::optional<Proxy>();

  std::string_view rest = raw;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lower(std::string(rest.substr(0, sep)));
    rest.remove_prefix(sep + 3);
  }
  const std::string masked = config::MaskURLCredentials(raw);
  if (scheme != "http") {
    return Fail(
        Errorf("proxy {} nao suportado: use um proxy http:// (o HTTPS segue cifrado pelo tunel CONNECT)", masked));
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  Proxy p;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = info.find(':');
    p.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(info.substr(colon + 1));
  }
  if (!splitHostPort(rest, p.host, p.port) || p.host.empty()) {
    return Fail(Errorf("proxy {} invalido: esperado http://[usuario:senha@]host[:porta]", masked));
  }
  if (p.port == 0) p.port = 80;
  const std::string authority =
      (p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host) + fmt::format(":{}", p.port);
  std::string creds;
  if (!p.user.empty() || !p.password.empty()) {
    creds =
        std::string(config::kMaskedSecret) + (p.password.empty() ? "" : std::string(":") + config::kMaskedSecret) + "@";
  }
  p.shown = "http://" + creds + authority;
  return std::optional<Proxy>(std::move(p));
}

}  // namespace qor::platform
