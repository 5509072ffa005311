/*
 * Checks single answers, rewrites the port inside a URL, and makes random passwords and keys. The
 * validators share one shape: they return an empty Status to accept, or an error whose text tells
 * the operator what to change, which lets the prompts take them as callbacks. They keep no state
 * beyond two regular expressions built on first use. The generators draw bytes through a
 * RandomSource passed in by the caller, with SystemRandom as the default, and pass its failure on
 * instead of returning a partial result.
 */
#include "wizard/validators.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/url.hpp"

namespace qor::wizard {

namespace {

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits in either case. The version and variant
// digits are not examined.
const std::regex& UUIDPattern() {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}

// The plus sign demands at least one character, so an empty slug is refused without a separate
// check.
const std::regex& SlugPattern() {
  static const std::regex re("^[a-z0-9_]+$");
  return re;
}

// inet_pton returns 1 only for a complete, well-formed address. IPv6 is taken bare: "::1" matches,
// while "[::1]" does not.
bool IsIPLiteral(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

Status validateNotEmpty(const std::string& value) {
  if (value.empty()) return Fail(Error("valor nao pode ser vazio"));
  return {};
}

Status validateURL(const std::string& value) {
  if (value.empty()) return Fail(Error("URL nao pode ser vazia"));
  auto u = config::ParseURL(value);
  if (!u) return Fail(Wrapf(u.error(), "URL invalida: "));
  // Parsing can succeed on text without a scheme or host, so both are checked separately here.
  if (u->Scheme.empty() || u->Host.empty())
    return Fail(Error("URL deve incluir protocolo e host (ex: https://manager.exemplo.com)"));
  // Every URL the wizard asks for is spoken to over HTTP: a typo in the
  // scheme ("htps://") is caught here rather than by a failing service.
  if (u->Scheme != "http" && u->Scheme != "https")
    return Fail(Errorf("protocolo '{}' invalido: use http:// ou https://", u->Scheme));
  return {};
}

Status validateImageTag(const std::string& value) { return config::ValidateImageTag(value); }

Status validateUUID(const std::string& value) {
  if (!std::regex_match(value, UUIDPattern()))
    return Fail(Error("formato UUID invalido (esperado: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"));
  return {};
}

Status validateTenantSlug(const std::string& value) {
  if (!std::regex_match(value, SlugPattern()))
    return Fail(Error("nome deve conter apenas letras minusculas, numeros e underline (ex: acme_x)"));
  return {};
}

// size() counts bytes, so an accented letter in UTF-8 counts as two towards the eight.
Status validatePassword(const std::string& value) {
  if (value.size() < 8) return Fail(Error("senha deve ter pelo menos 8 caracteres"));
  return {};
}

// Address literals are accepted first; other text is held to a length of 1 to 253 bytes, the upper
// bound being the longest DNS name in text form.
Status validateHost(const std::string& value) {
  if (IsIPLiteral(value)) return {};
  if (value.empty()) return Fail(Error("host nao pode ser vazio"));
  if (value.size() > 253) return Fail(Error("hostname muito longo"));
  return {};
}

Status validatePortInt(int64_t value) {
  if (value < 1 || value > 65535) return Fail(Error("porta deve ser entre 1 e 65535"));
  return {};
}

Status validateThreads(int64_t value) {
  if (value < 1 || value > 100) return Fail(Error("threads deve ser entre 1 e 100"));
  return {};
}

// ---- URL port ----

Result<std::string> rewriteURLPort(const std::string& url, int64_t port) {
  auto parsed = config::ParseURL(url);
  if (!parsed) return Fail(Wrapf(parsed.error(), "URL invalida {}: ", base::Quote(url)));
  // The host:port part is located in the text itself so that everything
  // around it (user, path, query, fragment, escapes, case) stays as typed.
  size_t colon = url.find(':');
  if (parsed->Scheme.empty() || parsed->Host.empty() || colon == std::string::npos ||
      url.compare(colon + 1, 2, "//") != 0) {
    return Fail(Wrapf(Error("URL sem host"), "URL invalida {}: ", base::Quote(url)));
  }
  size_t auth_begin = colon + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string::npos) auth_end = url.size();
  std::string_view authority(url.data() + auth_begin, auth_end - auth_begin);
  // The last '@' ends the user part. host_begin counts from the start of the authority, not of the
  // URL, which is why auth_begin is added to it when the prefix is cut.
  size_t at = authority.rfind('@');
  size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hostport = authority.substr(host_begin);

  std::string_view name = hostport;
  std::string_view port_text;
  bool has_port = false;
  // A colon inside IPv6 brackets does not introduce a port. In "[::1]" the last colon (2) lies
  // before the bracket (4), so there is no port; in "[::1]:443" it lies after (5), so the port is
  // "443".
  size_t last_colon = hostport.rfind(':');
  size_t close = hostport.rfind(']');
  if (last_colon != std::string_view::npos && (close == std::string_view::npos || last_colon > close)) {
    std::string_view candidate = hostport.substr(last_colon + 1);
    // An empty candidate also passes: "h:" has a port with empty text, and the colon is replaced
    // rather than doubled.
    bool digits = candidate.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      name = hostport.substr(0, last_colon);
      port_text = candidate;
      has_port = true;
    }
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  std::string wanted = std::to_string(port);
  if (has_port && port_text == wanted) return url;

  std::string host = std::string(name);
  // Puts back the brackets removed above; without them the port would run into the IPv6 address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = url.substr(0, auth_begin + host_begin);
  out += host + ":" + wanted;
  out += url.substr(auth_end);
  return out;
}

// ---- random ----

Status SystemRandom(std::span<uint8_t> buf) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the buffer is full.
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> generatePassword(int n, const RandomSource& random) {
  // Must equal the length of kPasswordAlphabet. 256 % 62 is 8, so kLimit is 248: byte 247 maps to
  // index 61, the last character, and 248 to 255 are dropped.
  constexpr size_t kAlphabet = 62;
  // Bytes at or above the largest multiple of 62 are drawn again, so that
  // every character of the alphabet is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet;
  std::string out;
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<uint8_t> buf;
  while (out.size() < static_cast<size_t>(std::max(n, 0))) {
    // Requests just the characters still missing, so the result cannot grow past n. With n at zero
    // or below the loop is not entered and the result is empty.
    buf.assign(static_cast<size_t>(n) - out.size(), 0);
    if (auto st = random(buf); !st) return Fail(Wrapf(st.error(), "gerando senha: "));
    for (uint8_t b : buf) {
      if (b < kLimit) out.push_back(kPasswordAlphabet[b % kAlphabet]);
    }
  }
  return out;
}

Result<std::string> generateCryptKey(const RandomSource& random) {
  std::vector<uint8_t> buf(32);
  if (auto st = random(buf); !st) return Fail(Wrapf(st.error(), "gerando chave: "));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : buf) {
    // High half first, so byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace qor::wizard
