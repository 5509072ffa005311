// What is secret in the configuration and how it is masked wherever it is
// shown: config show/get/set, the diff apply shows, the support bundle.

#include <algorithm>
#include <cctype>

#include "config/config.hpp"

namespace qor::config {

// Decides what counts as secret and hides it in text. Names are judged by the words they contain,
// and credentials are also found inside URLs. Secrets gathers the values of secret keys and the
// URL credentials in the other text keys; MaskedValue then masks a secret key's own value, or
// searches an ordinary value for those secrets. Masked applies this to a copy of the record, with
// the secrets taken from the unmasked original.
bool IsSecretName(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* mark : {"pass", "secret", "token", "auth", "private"}) {
    if (n.find(mark) != std::string::npos) return true;
  }
  constexpr std::string_view kAccess = "access_";
  // Looks past the first "key": "access_key" is not secret, but "access_key_key" is, because of
  // its second one.
  for (size_t at = n.find("key"); at != std::string::npos; at = n.find("key", at + 1)) {
    const bool accessKey =
        at >= kAccess.size() && std::string_view(n).substr(at - kAccess.size(), kAccess.size()) == kAccess;
    if (!accessKey) return true;
  }
  return false;
}

std::string_view URLCredentials::Secret(std::string_view text) const {
  const std::string_view info = text.substr(start, size);
  return colon == std::string_view::npos ? info : info.substr(colon + 1);
}

std::vector<URLCredentials> FindURLCredentials(std::string_view text) {
  std::vector<URLCredentials> out;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && std::string_view("/?#\"\'<>` \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    out.push_back(URLCredentials{start, at, text.substr(start, at).find(':')});
  }
  return out;
}

std::string MaskURLCredentials(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (const auto& c : FindURLCredentials(text)) {
    out.append(text.substr(done, c.start - done));
    out.append(kMaskedSecret);
    if (c.colon != std::string_view::npos) {
      out.push_back(':');
      out.append(kMaskedSecret);
    }
    done = c.start + c.size;  // from the '@' on
  }
  out.append(text.substr(done));
  return out;
}

std::vector<std::string> Secrets(const Config& cfg) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
  };
  for (const auto& k : Keys()) {
    if (k.kind != KeyKind::Text) continue;
    const std::string& v = k.Text(cfg);
    if (k.secret) {
      add(v);
      continue;
    }
    for (const auto& c : FindURLCredentials(v)) add(c.Secret(v));
  }
  // Longest first, with equal lengths kept in key order. ReplaceSecrets does not depend on this,
  // as it sorts the places it finds.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string ReplaceSecrets(std::string_view text, const std::vector<std::string>& secrets, std::string_view mask) {
  // Every occurrence of every secret in the original text; where they
  // overlap, one mask covers them all, so that no part of any is left.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // Moves on by one character to find copies that overlap: "aa" in "aaa" gives the spans 0-2 and
    // 1-3, which become one mask below.
    for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
      spans.emplace_back(at, at + s.size());
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t begin = spans[i].first;
    size_t end = spans[i].second;
    // A span may lie inside an earlier one, hence the max. Spans that only touch stay apart:
    // "abab" with the secret "ab" gives two masks.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(done, begin - done));
    out.append(mask);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string MaskCryptKey(const std::string& key) {
  if (key.empty()) return key;
  // A prefix of eight characters would be the whole key (or nearly) when it is short.
  if (key.size() <= 8) return kMaskedSecret;
  return key.substr(0, 8) + "...";
}

std::string MaskedValue(const Key& key, std::string_view value, const std::vector<std::string>& secrets) {
  if (key.secret) {
    if (value.empty()) return "";
    return key.prefix_shown ? MaskCryptKey(std::string(value)) : kMaskedSecret;
  }
  // A very short secret would match by chance inside ordinary text, so it is not searched for.
  // Within URL credentials it is still hidden, by the MaskURLCredentials pass that follows.
  std::vector<std::string> longEnough;
  for (const auto& s : secrets) {
    if (s.size() >= kMinMaskedValue) longEnough.push_back(s);
  }
  return MaskURLCredentials(ReplaceSecrets(value, longEnough));
}

Config Masked(const Config& cfg) {
  Config c = cfg;
  const auto secrets = Secrets(cfg);
  for (const auto& k : Keys()) {
    if (k.kind != KeyKind::Text) continue;
    std::string& v = k.Text(c);
    v = MaskedValue(k, v, secrets);
  }
  return c;
}

}  // namespace qor::config
