/*
 * Finds the known words closest to a mistyped one and words them as a question. DidYouMean calls
 * Nearest, which measures each known word with EditDistance against a limit set by tolerance, and
 * falls back on words that begin with what was typed. Comparison ignores case, except in the test
 * for an exact match.
 */
#include "cmd/suggest.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qor::cmd {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool startsWithIgnoringCase(std::string_view word, std::string_view prefix) {
  return word.size() >= prefix.size() && sameIgnoringCase(word.substr(0, prefix.size()), prefix);
}

// How many edits still read as a slip of the fingers rather than another word.
size_t tolerance(size_t length) {
  // Measured on the typed word: 3 characters allow one edit, 4 to 12 allow two, 13 or more allow
  // three.
  if (length <= 3) return 1;
  if (length <= 12) return 2;
  return 3;
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: two back (for swaps), one back and the current.
  const size_t n = b.size();
  std::vector<size_t> prev2(n + 1), prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= n; ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Two neighbours swapped cost one edit instead of two replacements, so "stauts" is at
      // distance 1 from "status".
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    // Rotates the rows: the row just filled becomes prev, the one before it prev2, and the oldest
    // is left in cur to be overwritten.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  // The last row is in prev after the rotation; with an empty `a` it is still the first row, which
  // gives n.
  return prev[n];
}

std::vector<std::string> Nearest(std::string_view word, const std::vector<std::string>& known) {
  if (word.empty()) return {};
  for (const auto& k : known) {
    if (k == word) return {};
  }
  struct Candidate {
    size_t distance;
    std::string word;
  };
  std::vector<Candidate> found;
  const size_t limit = tolerance(word.size());
  for (const auto& k : known) {
    if (k.empty()) continue;
    // A word listed twice in `known` would otherwise take two of the three places.
    if (std::any_of(found.begin(), found.end(), [&](const Candidate& c) { return c.word == k; })) continue;
    const size_t d = EditDistance(word, k);
    if (d <= limit) {
      found.push_back({d, k});
    } else if (word.size() >= 3 && startsWithIgnoringCase(k, word)) {
      // One past the limit ranks a prefix match behind every typo match.
      found.push_back({limit + 1, k});
    }
  }
  std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    return x.distance != y.distance ? x.distance < y.distance : x.word < y.word;
  });
  // Only the nearest: "stauts" means status, not start as well.
  std::vector<std::string> out;
  for (const auto& c : found) {
    if (out.size() == 3 || c.distance != found.front().distance) break;
    out.push_back(c.word);
  }
  return out;
}

std::string DidYouMean(std::string_view word, const std::vector<std::string>& known) {
  const auto near = Nearest(word, known);
  if (near.empty()) return "";
  std::string list;
  for (size_t i = 0; i < near.size(); ++i) {
    if (i > 0) list += i + 1 == near.size() ? " ou " : ", ";
    list += fmt::format("\"{}\"", near[i]);
  }
  return fmt::format("Voce quis dizer {}?\n", list);
}

}  // namespace qor::cmd
