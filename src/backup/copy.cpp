#include "backup/copy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/files.hpp"

namespace qor::backup {

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "link simbolico";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "dispositivo";
  if (S_ISFIFO(mode)) return "pipe";
  if (S_ISSOCK(mode)) return "socket";
  return "tipo de arquivo nao suportado";
}

Status copyDir(const std::string& src, const std::string& dst, std::vector<SkippedEntry>& skipped) {
  return base::WalkTree(src, [&](const base::WalkEntry& e) -> Status {
    std::string target = e.rel.empty() ? dst : base::JoinPath(dst, e.rel);
    if (S_ISDIR(e.st.st_mode)) return base::MkdirAll(target, e.st.st_mode & 0777);
    if (S_ISREG(e.st.st_mode)) return base::CopyFile(e.path, target, {.source_mode = true});
    skipped.push_back({e.path, kindOf(e.st.st_mode)});
    return {};
  });
}

Status replaceFile(const std::string& src, const std::string& dst, mode_t newMode) {
  std::string target = dst;
  struct stat lst {};
  if (::lstat(dst.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(dst.c_str(), resolved) == nullptr) return Fail(ErrnoError(errno, "realpath", dst));
    target = resolved;
  }
  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;
  std::string dir = base::DirName(target);
  std::string tmp = base::JoinPath(dir, "." + base::BaseName(target) + ".XXXXXX");
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError(errno, "open", target));
  bool done = false;
  struct Cleanup {
    const std::string& tmp;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, done};

  if (auto s = fd.Close(tmp); !s) return s;
  // mkostemp made the file private; the data goes in before it gets the
  // final mode, so a read-only mode never stands in the way.
  if (auto s = base::CopyFile(src, tmp, {.sync = true}); !s) return s;
  if (existed) {
    if (::chown(tmp.c_str(), old.st_uid, old.st_gid) != 0) return Fail(ErrnoError(errno, "chown", tmp));
    if (::chmod(tmp.c_str(), old.st_mode & 07777) != 0) return Fail(ErrnoError(errno, "chmod", tmp));
  } else if (::chmod(tmp.c_str(), newMode) != 0) {
    return Fail(ErrnoError(errno, "chmod", tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail(ErrnoError(errno, "rename", target));
  done = true;
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
  return {};
}

Result<std::string> makeFreshDir(const std::string& parent, const std::string& prefix) {
  if (auto s = base::MkdirAll(parent, 0755); !s) return Fail(s.error());
  std::string tmpl = base::JoinPath(parent, prefix + "XXXXXX");
  // mkdtemp makes the directory 0700: copies of qor.yml and the .env files
  // pass through it.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError(errno, "mkdir", tmpl));
  return tmpl;
}

RemoveOnExit::~RemoveOnExit() {
  if (auto s = base::RemoveAll(path_); !s && logger_ != nullptr) {
    logger_->Warn("erro removendo diretorio temporario", {{"path", path_}, {"error", s.error()}});
  }
}

}  // namespace qor::backup
