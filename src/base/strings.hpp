#pragma once
// Text helpers shared by several modules.

#include <string>
#include <string_view>
#include <vector>

namespace qor::base {

std::string TrimSpace(std::string_view s);
std::vector<std::string> SplitLines(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Shell quoting, the one rule for every line a POSIX shell reads (Compose
// commands, `docker exec ... sh -c`, commands shown to the operator):
// ShellQuote always single-quotes: 'it'\''s'. ShellWord leaves a word bare
// when no character in it means anything to the shell (letters, digits and
// _ . / - @ % + : ,) and quotes it otherwise; the empty word is ''.
std::string ShellQuote(std::string_view s);
std::string ShellWord(std::string_view s);
// Go's %q: double quotes with backslash escapes.
std::string Quote(std::string_view s);

}  // namespace qor::base
