/*
 * Reads, copies, lists, walks and creates files over POSIX calls. Failed calls come back as Errors
 * naming the operation and path, while the yes/no queries fold a failure into false. Replacing
 * writes fill an AtomicFile and then commit it, so an early return skips the commit. Both copy
 * functions share one streaming loop, and the tree walk recurses on sorted directory listings.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"

namespace qor::base {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError(errno, "open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    // Only a read of 0 ends the loop. The size is not asked beforehand, so /proc files, which
    // report size 0, are read whole too.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = AtomicFile::Create(path, mode);
  if (!f) return Fail(f.error());
  if (auto s = f->Write(data); !s) return s;
  return f->Commit();
}

namespace {

// Streams what is left of `in` onto `out` in fixed-size chunks.
Status streamInto(int in, const std::string& src, int out, std::string_view dst) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kChunk);
    if (n < 0) {
      // A signal interrupted the call before it moved any bytes, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", src));
    }
    if (n == 0) return {};
    if (auto s = WriteAll(out, std::string_view(buf.get(), static_cast<size_t>(n)), dst); !s) return s;
  }
}

}  // namespace

Status CopyInto(const std::string& src, int fd, std::string_view dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", src));
  return streamInto(in.get(), src, fd, dst);
}

Status CopyFile(const std::string& src, const std::string& dst, const CopyOptions& opts) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", src));
  struct stat st {};
  // Asked of the open descriptor, so the mode belongs to the very file whose bytes are copied.
  if (::fstat(in.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", src));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  auto out = AtomicFile::Create(dst, st.st_mode & 07777, {.no_replace = opts.exclusive, .follow_link = false});
  if (!out) return Fail(out.error());
  if (auto s = streamInto(in.get(), src, out->fd(), dst); !s) return s;
  return out->Commit();
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError(errno, "open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  // Saved here because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError(err, "readdirent", dir));
  std::sort(names.begin(), names.end());  // std::string compares bytewise
  return names;
}

namespace {

// `rel` grows with the depth: "a" at the first level, "a/b" below it. ListDir has closed its
// directory before the recursion starts, so a deep tree does not pile up open descriptors.
Status walkBelow(const std::string& dir, const std::string& rel, const std::function<Status(const WalkEntry&)>& visit) {
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    WalkEntry e;
    e.path = JoinPath(dir, n);
    e.rel = rel.empty() ? n : rel + "/" + n;
    // lstat describes a link itself, so a link to a directory fails the S_ISDIR test below and
    // cannot lead the walk into a loop.
    if (::lstat(e.path.c_str(), &e.st) != 0) return Fail(ErrnoError(errno, "lstat", e.path));
    if (auto s = visit(e); !s) return s;
    // The type was read before `visit` ran; a visit that removes the directory makes the descent
    // fail in ListDir.
    if (S_ISDIR(e.st.st_mode)) {
      if (auto s = walkBelow(e.path, e.rel, visit); !s) return s;
    }
  }
  return {};
}

}  // namespace

Status WalkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& visit) {
  WalkEntry top;
  top.path = root;
  if (::stat(root.c_str(), &top.st) != 0) return Fail(ErrnoError(errno, "stat", root));
  if (auto s = visit(top); !s) return s;
  if (!S_ISDIR(top.st.st_mode)) return {};
  return walkBelow(root, "", visit);
}

mode_t CurrentUmask() {
  if (auto status = ReadFile("/proc/self/status")) {
    auto pos = status->find("\nUmask:");
    if (pos != std::string::npos) {
      // 7 is the length of "\nUmask:". strtoul skips the blank that follows and reads octal, so
      // "0022" gives 022.
      return static_cast<mode_t>(std::strtoul(status->c_str() + pos + 7, nullptr, 8));
    }
  }
  // umask can only be read by setting it. Until the second call restores it, files created by
  // other threads get 022 applied.
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError(ENOTDIR, "mkdir", path));
  }
  // Recursion goes up to the first ancestor that exists and creates on the way back: with only /a
  // present, /a/b/c makes /a/b, then /a/b/c. The umask still narrows `mode`.
  std::string parent = DirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (auto st2 = MkdirAll(parent, mode); !st2) return st2;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError(errno, "mkdir", path));
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error(fmt::format("unlinkat {}: {}", path, ec.message())));
  return {};
}

// "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b", since a trailing slash counts as a
// separator; BaseName of that last path is empty.
std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // Exactly one slash is put at the joint when `a` has at most one at its end: "/a/" and "/b" give
  // "/a/b". An empty `b` leaves "/a/".
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace qor::base
