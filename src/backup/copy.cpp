#include "backup/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"

namespace qor::backup {

namespace {

constexpr size_t kChunk = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "write", path));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError(errno, "open", dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError(err, "readdirent", dir));
  std::sort(names.begin(), names.end());  // std::string compares bytewise
  return names;
}

Status walkBelow(const std::string& dir, const std::string& rel,
                 const std::function<Status(const WalkEntry&)>& visit) {
  auto names = sortedNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    WalkEntry e;
    e.path = base::JoinPath(dir, n);
    e.rel = rel.empty() ? n : rel + "/" + n;
    if (::lstat(e.path.c_str(), &e.st) != 0) return Fail(ErrnoError(errno, "lstat", e.path));
    if (auto s = visit(e); !s) return s;
    if (S_ISDIR(e.st.st_mode)) {
      if (auto s = walkBelow(e.path, e.rel, visit); !s) return s;
    }
  }
  return {};
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return Fail(ErrnoError(errno, "open", src));
  Fd out;
  out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return Fail(ErrnoError(errno, "open", dst));
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", src));
    }
    if (n == 0) break;
    if (auto s = writeAll(out.fd, buf.get(), static_cast<size_t>(n), dst); !s) return s;
  }
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(ErrnoError(errno, "close", dst));
  return {};
}

Status walkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& visit) {
  WalkEntry top;
  top.path = root;
  if (::stat(root.c_str(), &top.st) != 0) return Fail(ErrnoError(errno, "stat", root));
  if (auto s = visit(top); !s) return s;
  if (!S_ISDIR(top.st.st_mode)) return {};
  return walkBelow(root, "", visit);
}

Status copyDir(const std::string& src, const std::string& dst) {
  return walkTree(src, [&](const WalkEntry& e) -> Status {
    std::string target = e.rel.empty() ? dst : base::JoinPath(dst, e.rel);
    if (S_ISDIR(e.st.st_mode)) return base::MkdirAll(target, e.st.st_mode & 0777);
    if (S_ISREG(e.st.st_mode)) return copyFile(e.path, target);
    log::Debug("entrada ignorada na copia", {{"path", e.path}});
    return {};
  });
}

mode_t currentUmask() {
  if (auto status = base::ReadFile("/proc/self/status")) {
    auto pos = status->find("\nUmask:");
    if (pos != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(status->c_str() + pos + 7, nullptr, 8));
    }
  }
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

Result<std::string> makeFreshDir(const std::string& parent, const std::string& prefix) {
  if (auto s = base::MkdirAll(parent, 0755); !s) return Fail(s.error());
  std::string tmpl = base::JoinPath(parent, prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError(errno, "mkdir", tmpl));
  // mkdtemp makes 0700; the work directories are plain 0755 directories.
  if (::chmod(tmpl.c_str(), 0755 & ~currentUmask()) != 0) {
    int e = errno;
    ::rmdir(tmpl.c_str());
    return Fail(ErrnoError(e, "chmod", tmpl));
  }
  return tmpl;
}

RemoveOnExit::~RemoveOnExit() {
  if (auto s = base::RemoveAll(path_); !s) {
    log::Warn("erro removendo diretorio temporario", {{"path", path_}, {"error", s.error()}});
  }
}

}  // namespace qor::backup
