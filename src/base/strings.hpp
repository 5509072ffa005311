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
// One POSIX shell word that the shell takes literally: 'it'\''s'.
std::string ShellQuote(std::string_view s);
// Go's %q: double quotes with backslash escapes.
std::string Quote(std::string_view s);

}  // namespace qor::base
