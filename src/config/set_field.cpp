// Dotted-key editing of the record (config set KEY VALUE).

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "config/config.hpp"

namespace qor::config {

// Writes one value, given as text, into the field that a dotted key names. SetField finds the
// key's row, checks the value and only then stores it, as a number through ParseInt64 or as text,
// so a failure leaves the record as it was.
Result<int64_t> ParseInt64(const std::string& text) {
  const auto notWhole = [&] { return Fail(Errorf("{} nao e um numero inteiro", base::Quote(text))); };
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return notWhole();
  // strtoll would skip leading spaces and stop quietly at a stray character, so " 12" and "12x"
  // must be refused here.
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return notWhole();
  // strtoll does not clear errno, and an old ERANGE would look like an overflow.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return Fail(Errorf("{} esta fora do intervalo de um numero inteiro", base::Quote(text)));
  return static_cast<int64_t>(v);
}

std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  for (auto& p : base::Split(key, '.'))
    if (!p.empty()) parts.push_back(p);
  return parts;
}

Status SetField(Config& cfg, const std::string& key, const std::string& value) {
  auto row = FindSettableKey(key);
  // An unknown key with two or more parts goes on, so a bad value is reported before the unknown
  // key.
  if (!row && SplitKey(key).size() < 2) return Fail(row.error());
  // A key's own check first: it says best what is wrong with the value.
  if (row && (*row)->check != nullptr) {
    if (auto st = (*row)->check(value); !st) return st;
  }
  if (auto st = CheckNoControlCharacters(value); !st) return st;
  if (auto st = CheckUTF8(value); !st) return st;
  if (!row) return Fail(row.error());
  const Key& k = **row;
  if (k.kind == KeyKind::Integer) {
    auto v = ParseInt64(value);
    if (!v) return Fail(v.error());
    k.Number(cfg) = *v;
    return {};
  }
  k.Text(cfg) = value;
  return {};
}

}  // namespace qor::config
