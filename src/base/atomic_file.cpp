#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"

namespace qor::base {

namespace {

// The file the path finally names, so that writing through a symbolic link
// replaces the linked file rather than the link.
std::string resolveTarget(const std::string& path) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

void syncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
}

// Gives the temporary file the name `target`, refusing to replace a file
// there when `noReplace` is set.
Status renameInto(const std::string& tmp, const std::string& target, const std::string& path, bool noReplace) {
  if (!noReplace) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail(ErrnoError(errno, "rename", path));
    return {};
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails the
    // same way when the name is taken.
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return {};
    }
    e = errno;
  }
  if (e == EEXIST) return Fail(Wrapf(FileExists(), "{}: ", path));
  return Fail(ErrnoError(e, "rename", path));
}

}  // namespace

const Error& FileExists() {
  static const Error e("arquivo ja existe");
  return e;
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode, const AtomicFileOptions& opts) {
  AtomicFile f;
  f.path_ = path;
  f.target_ = opts.follow_link ? resolveTarget(path) : path;
  f.no_replace_ = opts.no_replace;
  struct stat st {};
  bool existed = false;
  if ((opts.follow_link ? ::stat(f.target_.c_str(), &st) : ::lstat(f.target_.c_str(), &st)) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoError(EISDIR, "open", path));
    if (S_ISLNK(st.st_mode)) {
      // The link is replaced, not followed; but one that names a device or
      // a folder is a choice (a unit masked to /dev/null) and stays.
      struct stat named {};
      if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        return Fail(Errorf("{} nao e um arquivo regular", resolveTarget(path)));
      }
    } else if (!S_ISREG(st.st_mode)) {
      return Fail(Errorf("{} nao e um arquivo regular", f.target_));
    }
    existed = S_ISREG(st.st_mode);
  }
  const bool keep = existed && opts.keep_existing;
  if (keep) mode = st.st_mode & 07777;
  f.tmp_ = JoinPath(DirName(f.target_), "." + BaseName(f.target_) + ".tmp-XXXXXX");
  f.fd_ = ::mkostemp(f.tmp_.data(), O_CLOEXEC);
  if (f.fd_ < 0) {
    int e = errno;
    f.tmp_.clear();
    return Fail(ErrnoError(e, "open", path));
  }
  // The owner first: a change of owner clears the set-id bits the mode may hold.
  if (keep && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(f.fd_, st.st_uid, st.st_gid) != 0) return Fail(ErrnoError(errno, "chown", path));
  }
  // fchmod sets the bits exactly: the umask only applies when a file is created with a mode.
  if (::fchmod(f.fd_, mode) != 0) return Fail(ErrnoError(errno, "chmod", path));
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      target_(std::move(o.target_)),
      tmp_(std::exchange(o.tmp_, {})),
      fd_(std::exchange(o.fd_, -1)),
      no_replace_(o.no_replace_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    Discard();
    path_ = std::move(o.path_);
    target_ = std::move(o.target_);
    tmp_ = std::exchange(o.tmp_, {});
    fd_ = std::exchange(o.fd_, -1);
    no_replace_ = o.no_replace_;
  }
  return *this;
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(ErrnoError(EBADF, "write", path_));
  return WriteAll(fd_, data, path_);
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail(ErrnoError(EBADF, "rename", path_));
  Status st = [&]() -> Status {
    // On disk before it gets its final name: a crash must not leave an
    // empty or partial file under the name.
    if (::fsync(fd_) != 0) return Fail(ErrnoError(errno, "sync", path_));
    UniqueFd fd(std::exchange(fd_, -1));
    if (auto s = fd.Close(path_); !s) return s;
    if (auto s = renameInto(tmp_, target_, path_, no_replace_); !s) return s;
    tmp_.clear();
    // Make the rename itself durable.
    syncDir(DirName(target_));
    return {};
  }();
  if (!st) Discard();
  return st;
}

void AtomicFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!tmp_.empty()) ::unlink(std::exchange(tmp_, {}).c_str());
}

}  // namespace qor::base
