#include "backup/copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/log.hpp"

namespace qor::backup {

Status copyDir(const std::string& src, const std::string& dst) {
  return base::WalkTree(src, [&](const base::WalkEntry& e) -> Status {
    std::string target = e.rel.empty() ? dst : base::JoinPath(dst, e.rel);
    if (S_ISDIR(e.st.st_mode)) return base::MkdirAll(target, e.st.st_mode & 0777);
    if (S_ISREG(e.st.st_mode)) return base::CopyFile(e.path, target);
    log::Debug("entrada ignorada na copia", {{"path", e.path}});
    return {};
  });
}

Result<std::string> makeFreshDir(const std::string& parent, const std::string& prefix) {
  if (auto s = base::MkdirAll(parent, 0755); !s) return Fail(s.error());
  std::string tmpl = base::JoinPath(parent, prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError(errno, "mkdir", tmpl));
  // mkdtemp makes 0700; the work directories are plain 0755 directories.
  if (::chmod(tmpl.c_str(), 0755 & ~base::CurrentUmask()) != 0) {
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
