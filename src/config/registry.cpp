// platform.registry: where the platform's own images come from.

#include <arpa/inet.h>

#include <fmt/format.h>

#include "config/config.hpp"

namespace qor::config {

namespace {

// Turns the registry setting into a host, an optional port and an optional path, and builds
// platform image names. ParseRegistry cuts the text at its first '/', reads host and port from the
// left part and checks the right part component by component, stopping at the first rule that
// fails. ValidateRegistry is the same parse with the address thrown away. PlatformImage does not
// parse: it puts the configured text, or the default when that is empty, in front of namespace,
// name and tag.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One DNS label: letters, digits and inner hyphens.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  for (char c : label)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// Walks the host label by label. An empty label fails, so "a..b", ".a" and "a." are refused: after
// a final dot start equals the size, and substr gives an empty view. A dotted IPv4 address passes,
// since digits make valid labels.
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    if (!validLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// One repository path component as Docker references allow it: lower-case
// letters and digits, joined by '.', '_', '__' or runs of '-'.
bool validPathComponent(std::string_view part) {
  if (part.empty() || !lowerAlnum(part.front()) || !lowerAlnum(part.back())) return false;
  for (size_t i = 0; i < part.size();) {
    if (lowerAlnum(part[i])) {
      ++i;
      continue;
    }
    // The whole run of separators is judged at once: "a__b" and "a---b" pass, "a___b" and "a.-b"
    // do not.
    size_t j = i;
    while (j < part.size() && !lowerAlnum(part[j])) ++j;
    const std::string_view sep = part.substr(i, j - i);
    const bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

Error invalid(std::string_view text, std::string_view why) { return Errorf("'{}': {}", text, why); }

}  // namespace

std::string ImageRegistry(const Config& cfg) {
  return cfg.Platform.Registry.empty() ? std::string(kDefaultImageRegistry) : cfg.Platform.Registry;
}

std::string PlatformImage(const Config& cfg, std::string_view name) {
  return fmt::format("{}/{}/{}:{}", ImageRegistry(cfg), kImageNamespace, name, cfg.Platform.ImageTag);
}

Result<RegistryAddress> ParseRegistry(std::string_view text) {
  if (text.empty()) return Fail(Error("registry vazio"));
  if (text.size() > kMaxRegistryLength)
    return Fail(invalid(text, fmt::format("mais de {} caracteres", kMaxRegistryLength)));
  if (text.find("://") != std::string_view::npos)
    return Fail(invalid(text, "host invalido: use um nome DNS ou um endereco IP, sem esquema (https://) nem usuario"));
  RegistryAddress out;
  const size_t slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  std::string_view host = authority;
  std::string_view port;
  bool bracketed = false;
  // An IPv6 address has colons of its own, so the port is looked for only after the ']'.
  // "[::1]:5000/a" gives host "::1", rest ":5000" and port "5000".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(invalid(text, "endereco IPv6 sem ']'"));
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return Fail(invalid(text, "texto inesperado depois de ']'"));
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return Fail(invalid(text, "porta vazia"));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
      return Fail(invalid(text, "endereco IPv6 invalido"));
    bracketed = true;
  } else {
    // The first colon splits, so an IPv6 address without brackets does not pass: "fe80::1" leaves
    // the port ":1", which is not all digits.
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return Fail(invalid(text, "porta vazia"));
    }
    if (host.empty()) return Fail(invalid(text, "host vazio"));
    if (!validHostName(host)) {
      return Fail(
          invalid(text, "host invalido: use um nome DNS ou um endereco IP, sem esquema (https://) nem usuario"));
    }
  }
  if (!port.empty()) {
    // At most five digits reach stoi, so it cannot throw; 99999 gets through here and fails the
    // range check. Zero is refused too, which leaves Port == 0 free to mean that no port was
    // given.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return Fail(invalid(text, "porta invalida"));
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return Fail(invalid(text, fmt::format("porta {} fora do range valido (1-65535)", n)));
    out.Port = n;
  }
  // Docker reads the first part of an image name as a registry only when it
  // has a dot or a port, or is localhost; otherwise the images would be
  // looked for on Docker Hub under an account of that name.
  if (!bracketed && out.Port == 0 && host.find('.') == std::string_view::npos && host != "localhost") {
    return Fail(invalid(text,
                        "o Docker leria este nome como uma conta do Docker Hub: use o nome completo do host "
                        "(ex: registry.example.com) ou host:porta"));
  }
  if (slash != std::string_view::npos) {
    // A '/' must be followed by a valid path: a trailing one, or "a//b", gives an empty component
    // and is refused.
    const std::string_view path = text.substr(slash + 1);
    size_t start = 0;
    while (true) {
      const size_t next = path.find('/', start);
      const std::string_view part = path.substr(start, next == std::string_view::npos ? next : next - start);
      if (!validPathComponent(part)) {
        return Fail(
            invalid(text, "caminho invalido: use letras minusculas e numeros, separados por '/', '.', '_' ou '-'"));
      }
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
    out.Path = std::string(path);
  }
  out.Host = std::string(host);
  out.IPv6 = bracketed;
  return out;
}

Status ValidateRegistry(std::string_view text) {
  if (auto r = ParseRegistry(text); !r) return Fail(r.error());
  return {};
}

bool RegistryAddress::Loopback() const {
  if (Host == "localhost") return true;
  if (IPv6) return Host == "::1";
  in_addr a4{};
  if (::inet_pton(AF_INET, Host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

// Puts back the brackets that ParseRegistry took off and leaves the path out: "::1" with port 5000
// becomes "[::1]:5000".
std::string RegistryAddress::Authority() const {
  std::string out = IPv6 ? "[" + Host + "]" : Host;
  if (Port != 0) out += fmt::format(":{}", Port);
  return out;
}

}  // namespace qor::config
