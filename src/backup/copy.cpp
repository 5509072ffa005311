#include "backup/copy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <regex>

#include "base/atomic_file.hpp"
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
    if (S_ISREG(e.st.st_mode)) return base::CopyFile(e.path, target);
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

namespace {

const char* const kWorkKinds[] = {"backup", "restore"};

// The pid in a work directory's name, or 0 when the name is not one.
pid_t workDirPid(const std::string& name) {
  static const std::regex re(R"(^(backup|restore)-([1-9][0-9]{0,9})-[A-Za-z0-9]{6}$)");
  std::smatch m;
  if (!std::regex_match(name, m, re)) return 0;
  long long pid = std::strtoll(m[2].str().c_str(), nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::vector<std::string> RemoveStaleWorkDirs(const std::string& parent, log::Logger* logger) {
  std::vector<std::string> removed;
  auto names = base::ListDir(parent);
  if (!names) return removed;
  for (const auto& n : *names) {
    pid_t pid = workDirPid(n);
    if (pid == 0 || pid == ::getpid()) continue;
    std::string path = base::JoinPath(parent, n);
    base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;  // a link or anything else planted under the name
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // The owner holds the lock for as long as it lives; its pid covers the
    // moment between making the directory and locking it.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 || processAlive(pid)) continue;
    if (auto s = base::RemoveAll(path); !s) {
      if (logger != nullptr)
        logger->Warn("erro removendo diretorio temporario antigo", {{"path", path}, {"error", s.error()}});
      continue;
    }
    if (logger != nullptr) logger->Info("diretorio temporario de uma execucao interrompida removido", {{"path", path}});
    removed.push_back(path);
  }
  return removed;
}

Result<WorkDir> WorkDir::Create(const std::string& parent, const std::string& kind, log::Logger* logger) {
  if (std::find(std::begin(kWorkKinds), std::end(kWorkKinds), kind) == std::end(kWorkKinds)) {
    return Fail(Errorf("tipo de diretorio de trabalho desconhecido: {}", kind));
  }
  if (auto s = base::MkdirAll(parent, 0755); !s) return Fail(s.error());
  (void)RemoveStaleWorkDirs(parent, logger);
  std::string tmpl = base::JoinPath(parent, kind + "-" + std::to_string(::getpid()) + "-XXXXXX");
  // mkdtemp makes the directory 0700 under a name nobody could guess:
  // copies of qor.yml, the .env files and the dumps pass through it.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError(errno, "mkdir", tmpl));
  WorkDir w;
  w.path_ = tmpl;
  w.logger_ = logger;
  w.lock_ = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (w.lock_ < 0 || ::flock(w.lock_, LOCK_EX) != 0) return Fail(ErrnoError(errno, "flock", tmpl));
  return w;
}

WorkDir::WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)), lock_(o.lock_), logger_(o.logger_) {
  o.path_.clear();
  o.lock_ = -1;
}

WorkDir::~WorkDir() {
  if (!path_.empty()) {
    if (auto s = base::RemoveAll(path_); !s && logger_ != nullptr) {
      logger_->Warn("erro removendo diretorio temporario", {{"path", path_}, {"error", s.error()}});
    }
  }
  // The lock goes last: until the directory is gone nobody else takes it for stale.
  if (lock_ >= 0) ::close(lock_);
}

RemoveOnExit::~RemoveOnExit() {
  if (auto s = base::RemoveAll(path_); !s && logger_ != nullptr) {
    logger_->Warn("erro removendo diretorio temporario", {{"path", path_}, {"error", s.error()}});
  }
}

}  // namespace qor::backup
