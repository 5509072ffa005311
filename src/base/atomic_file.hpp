#pragma once
// The one way a file is replaced: the data goes to a temporary file in the
// same directory, is flushed to disk and renamed over the old name, and the
// directory is flushed too, so a failure (a full disk, a crash, an
// interrupt) leaves either the old or the new file, never a partial one.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qor::base {

struct AtomicFileOptions {
  // An existing file keeps its mode and owner and a new one gets the mode
  // given; when false the file always gets exactly that mode (and this
  // process's owner).
  bool keep_existing = true;
  // Commit fails with FileExists() rather than replace a file at the name.
  bool no_replace = false;
  // A symbolic link at the name is replaced by the new file, never written
  // through (nor is the file it names chmod-ed or chown-ed); a link that
  // names a device or a folder (a masked unit) is refused. True keeps the
  // link and replaces the file it names: only for a name whose link the
  // operator set up on purpose.
  bool follow_link = false;
};

// The error (identity) of a refused replacement (no_replace).
const Error& FileExists();

// A file being written under a temporary name until Commit gives it its
// final one. Discard (or the destructor, on any early return) removes the
// temporary file and leaves the old file as it was.
class AtomicFile {
 public:
  // Opens the temporary file next to `path`. The mode (and owner) are set
  // before any data goes in, whatever the umask. A directory or a special
  // file (a unit masked to /dev/null, say) at `path` is refused.
  static Result<AtomicFile> Create(const std::string& path, mode_t mode, const AtomicFileOptions& opts = {});

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  // The descriptor of the temporary file, for writers that stream.
  int fd() const { return fd_; }
  // The name the file gets on Commit (the link's target when followed).
  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return tmp_; }

  Status Write(std::string_view data);
  // Flushes the data to disk, closes the file, renames it into place and
  // flushes the directory. After a failure the temporary file is gone.
  Status Commit();
  // Drops the temporary file; the old file stays as it was.
  void Discard();

 private:
  AtomicFile() = default;

  std::string path_;    // the name as given, for messages
  std::string target_;  // where the file lands
  std::string tmp_;
  int fd_ = -1;
  bool no_replace_ = false;
};

}  // namespace qor::base
