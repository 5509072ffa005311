#pragma once
// Small file helpers with the program's error texts.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qor::base {

// Whole file as text.
Result<std::string> ReadFile(const std::string& path);
// Replaces the file at `path` with `data` as one step (base/atomic_file.hpp):
// a failure (a full disk, a crash) leaves either the old or the new file,
// never a partial one. A new file gets exactly `mode` whatever the umask; an
// existing one keeps its mode and owner. A symbolic link at `path` stays and
// the file it names is replaced.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

struct CopyOptions {
  // Fail (FileExists()) when the destination exists instead of replacing it.
  bool exclusive = false;
};
// Streams the bytes of `src` into `dst` in fixed-size chunks through the
// atomic writer (AtomicFile): a new destination gets the source's
// permission bits exactly, an existing one keeps its mode, and a symbolic
// link at `dst` is replaced, never written through.
Status CopyFile(const std::string& src, const std::string& dst, const CopyOptions& opts = {});
// Streams the bytes of `src` onto the open descriptor `fd` (an AtomicFile's,
// say); `dst` names the destination in errors.
Status CopyInto(const std::string& src, int fd, std::string_view dst);

// The names in `dir` except "." and "..", in bytewise order.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// One entry met by WalkTree: its path relative to the root ("" for the root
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
Status WalkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& visit);

// The process umask, read without changing it for longer than the call.
mode_t CurrentUmask();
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
