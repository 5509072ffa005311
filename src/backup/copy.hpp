#pragma once
// Byte and tree copies shared by backup, restore and the support bundle.
// Everything is streamed in fixed-size chunks: memory stays flat whatever the
// size of a file or tree.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.hpp"

namespace qor::backup {

// Opens `src`, creates or truncates `dst` (0666 less the umask for a new
// file; an existing file keeps its mode) and streams the bytes across.
Status copyFile(const std::string& src, const std::string& dst);

// Copies the tree at `src` onto `dst`: directories are created with the
// permission bits of their source directory (existing ones are left alone),
// regular files go through copyFile, anything else (links, devices, pipes,
// sockets) is not copied. The first error ends the copy; what was copied stays.
Status copyDir(const std::string& src, const std::string& dst);

// One entry met by walkTree: its path relative to the root ("" for the root
// itself), its full path and its own metadata (not followed for links below
// the root).
struct WalkEntry {
  std::string rel;
  std::string path;
  struct stat st;
};

// Visits `root` and everything below it depth first, a directory before its
// contents, the names of each directory in bytewise order. The root is
// followed when it is a symbolic link; nothing below it is. The first error of
// the walk or of `visit` ends it and is the result.
Status walkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& visit);

// The process umask, read without changing it for longer than the call.
mode_t currentUmask();

// A fresh directory named `prefix` followed by six random characters, inside
// `parent` (created with its parents, 0755, when missing). The directory gets
// 0755 less the umask.
Result<std::string> makeFreshDir(const std::string& parent, const std::string& prefix);

// Removes a directory tree when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace qor::backup
