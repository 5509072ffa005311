#pragma once
// Tree copies and work directories shared by backup, restore and the support
// bundle. Everything is streamed in fixed-size chunks: memory stays flat
// whatever the size of a file or tree.

#include <string>

#include "base/error.hpp"

namespace qor::backup {

// Copies the tree at `src` onto `dst`: directories are created with the
// permission bits of their source directory (existing ones are left alone),
// regular files go through base::CopyFile, anything else (links, devices,
// pipes, sockets) is not copied. The first error ends the copy; what was
// copied stays.
Status copyDir(const std::string& src, const std::string& dst);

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
