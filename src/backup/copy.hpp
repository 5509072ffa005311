#pragma once
// Tree copies and work directories shared by backup, restore and the support
// bundle. Everything is streamed in fixed-size chunks: memory stays flat
// whatever the size of a file or tree.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qor::backup {

// An entry a copy or an archive leaves out, and why ("link simbolico", ...).
struct SkippedEntry {
  std::string path;
  std::string why;
};

// The kind of a non-regular entry in the operator's words.
std::string kindOf(mode_t mode);

// Copies the tree at `src` onto `dst`: directories are created with the
// permission bits of their source directory (existing ones are left alone),
// regular files keep their source's permission bits. Anything else (links,
// devices, pipes, sockets) is not copied and is added to `skipped`. The
// first error (an unreadable directory or file) ends the copy and is the
// result; what was copied stays.
Status copyDir(const std::string& src, const std::string& dst, std::vector<SkippedEntry>& skipped);

// Replaces the file `dst` with the contents of `src` in one step
// (base::AtomicFile), so a failure (a full disk, a crash) leaves the old file
// whole. An
// existing file keeps its mode and owner; a new one gets `newMode`. A
// symbolic link at `dst` stays and the file it names is replaced.
Status replaceFile(const std::string& src, const std::string& dst, mode_t newMode);

// A fresh private directory (0700) named `prefix` followed by six random
// characters, inside `parent` (created with its parents, 0755, when missing).
Result<std::string> makeFreshDir(const std::string& parent, const std::string& prefix);

// The private work directory (0700) of one backup or restore run, inside
// `parent`: named "<kind>-<pid>-XXXXXX" (six random characters, so no name
// can be planted ahead of it) and locked (flock) for as long as the object
// lives. It is removed with everything in it when the object goes. Before it
// is made, the work directories that earlier runs left behind (killed, or a
// machine that lost power) are removed: those whose lock is free and whose
// process is gone. A live run's directory is never touched.
class WorkDir {
 public:
  static Result<WorkDir> Create(const std::string& parent, const std::string& kind, log::Logger* logger = nullptr);
  WorkDir(WorkDir&& o) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  const std::string& path() const { return path_; }

 private:
  WorkDir() = default;
  std::string path_;
  int lock_ = -1;
  log::Logger* logger_ = nullptr;
};

// Removes the work directories of earlier runs in `parent` that are no
// longer alive (see WorkDir) and gives their paths. Only real directories
// owned by this user are looked at: a link planted under such a name is
// left alone and never followed.
std::vector<std::string> RemoveStaleWorkDirs(const std::string& parent, log::Logger* logger = nullptr);

// Removes a directory tree when it goes out of scope; a failure is logged
// to `logger` when one is given.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path, log::Logger* logger = nullptr) : path_(std::move(path)), logger_(logger) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
  log::Logger* logger_;
};

}  // namespace qor::backup
