#pragma once
// Suggestions for a mistyped word: the known commands, stack words, flags or
// configuration keys nearest to what was typed.

#include <string>
#include <string_view>
#include <vector>

namespace qor::cmd {

// Edits between two words (insert, delete, replace, swap of two neighbours),
// ignoring case.
size_t EditDistance(std::string_view a, std::string_view b);

// The known words a typo most likely meant (at most three, by name): the
// nearest of those within a few edits (more for longer words), else, for
// three or more characters typed, those that begin with them. None when
// `word` is itself known or nothing is close.
std::vector<std::string> Nearest(std::string_view word, const std::vector<std::string>& known);

// "Voce quis dizer \"install\"?" (or "\"a\" ou \"b\"", "\"a\", \"b\" ou
// \"c\""), followed by a line feed; empty when nothing is close.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& known);

}  // namespace qor::cmd
