#pragma once
// Small file helpers with the program's error texts.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qor::base {

// Whole file as text.
Result<std::string> ReadFile(const std::string& path);
// Writes `data`: a new file is created with `mode`; an existing file is
// truncated and rewritten in place and keeps its mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates `path` and its missing parents with `mode`; existing directories are left alone.
Status MkdirAll(const std::string& path, mode_t mode);
// True when a status query on `path` succeeds (any kind of entry).
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// Removes a file or a whole tree; a missing path is not an error.
Status RemoveAll(const std::string& path);
// Directory part and last element of a slash-separated path.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace qor::base
