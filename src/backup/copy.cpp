#include "backup/copy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.hpp"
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
  auto f = base::AtomicFile::Create(dst, newMode);
  if (!f) return Fail(f.error());
  if (auto s = base::CopyInto(src, f->fd(), f->temp_path()); !s) return s;
  return f->Commit();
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
