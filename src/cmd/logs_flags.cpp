/*
 * Decides by hand-written scanning whether the texts given for --tail and --since have an accepted
 * form. The small scanners share one index: each reads at the position it is given and moves it
 * past what matched, so they chain with && into dates and times. CheckTail and CheckSince turn the
 * yes or no into a Status whose error quotes the refused text.
 */
#include "cmd/logs_flags.hpp"

#include <cctype>
#include <string>

#include "base/strings.hpp"

namespace qor::cmd {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `i` giving a value in [lo, hi]; advances `i`.
bool field(std::string_view s, size_t& i, size_t n, int lo, int hi) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!digit(s[i + k])) return false;
    v = v * 10 + (s[i + k] - '0');
  }
  i += n;
  // The index has moved even when the value is out of range; callers stop at the first false and
  // do not use it again.
  return v >= lo && v <= hi;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool isDuration(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    // Each number needs one to nine digits and then a unit: "1h30m" passes in two rounds, "90"
    // fails for want of a unit.
    if (i == start || i - start > 9) return false;
    // Tried before the single letters: otherwise "5ms" would be read as "5m" and then an "s"
    // without a number, and refused.
    if (s.substr(i, 2) == "ms") {
      i += 2;
    } else if (i < s.size() && (s[i] == 'h' || s[i] == 'm' || s[i] == 's')) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

bool isDate(std::string_view s, size_t& i) {
  return field(s, i, 4, 1, 9999) && expect(s, i, '-') && field(s, i, 2, 1, 12) && expect(s, i, '-') &&
         field(s, i, 2, 1, 31);
}

bool isTimestamp(std::string_view s) {
  size_t i = 0;
  if (!isDate(s, i)) return false;
  if (i == s.size()) return true;
  if (s[i] != 'T' && s[i] != 't') return false;
  ++i;
  // Leap seconds: 60.
  if (!(field(s, i, 2, 0, 23) && expect(s, i, ':') && field(s, i, 2, 0, 59) && expect(s, i, ':') &&
        field(s, i, 2, 0, 60))) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    const size_t start = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start || i - start > 9) return false;
  }
  if (i == s.size()) return true;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  // An offset such as "-03:00" must end the text; anything after it is refused.
  return field(s, i, 2, 0, 23) && expect(s, i, ':') && field(s, i, 2, 0, 59) && i == s.size();
}

}  // namespace

Status CheckTail(std::string_view tail) {
  // An empty text starts as false, since the loop below would find nothing wrong with it.
  bool number = !tail.empty() && tail.size() <= 9;
  for (char c : tail) number = number && digit(c);
  if (number || tail == "all") return {};
  return Fail(Errorf("valor invalido para --tail: {} (use um numero inteiro nao negativo ou all)", base::Quote(tail)));
}

Status CheckSince(std::string_view since) {
  if (isDuration(since) || isTimestamp(since)) return {};
  return Fail(
      Errorf("valor invalido para --since: {} (use uma duracao como 10m, 2h ou 1h30m, ou uma data RFC 3339 como "
             "2026-02-17 ou 2026-02-17T08:00:00Z)",
             base::Quote(since)));
}

}  // namespace qor::cmd
