#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/log.hpp"

extern char** environ;

namespace qor::base {

Command Command::Quiet(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.out = Sink::Discard;
  c.err = Sink::Collect;
  return c;
}
Command Command::Collect(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.out = Sink::Collect;
  c.err = Sink::Collect;
  return c;
}
Command Command::Combined(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.out = Sink::Collect;
  c.err = Sink::Merge;
  return c;
}
Command Command::Attached(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.out = Sink::Attach;
  c.err = Sink::Attach;
  return c;
}

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : "";
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    start = end + 1;
  }
  return "";
}

bool RealProcessRunner::LookPath(const std::string& name) { return !FindExecutable(name).empty(); }

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, size_t> index;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    index[s.substr(0, eq)] = env.size();
    env.push_back(s);
  }
  for (const auto& [k, v] : extra) {
    std::string s = k + "=" + v;
    auto it = index.find(k);
    if (it != index.end()) {
      env[it->second] = s;
    } else {
      index[k] = env.size();
      env.push_back(s);
    }
  }
  return env;
}

}  // namespace

ProcessOutput RealProcessRunner::Run(const Command& cmd) {
  ProcessOutput res;
  qor::log::Debug("executando comando", {{"args", cmd.argv}});
  if (cmd.argv.empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  std::string exe = FindExecutable(cmd.argv[0]);
  if (exe.empty()) {
    res.error = Error(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.argv[0]));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    ~Cleanup() { posix_spawn_file_actions_destroy(fa); }
  } cleanup{&fa};

  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  Fd out_r, out_w, err_r, err_w, file_fd;
  auto make_pipe = [&](Fd& r, Fd& w) -> bool {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
  };

  // stdout
  switch (cmd.out) {
    case Sink::Discard:
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case Sink::Collect:
    case Sink::Tee:
      if (!make_pipe(out_r, out_w)) {
        res.error = ErrnoError(errno);
        return res;
      }
      posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO);
      break;
    case Sink::Attach:
      break;
    case Sink::File: {
      file_fd.fd = ::open(cmd.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, cmd.stdout_mode);
      if (file_fd.fd < 0) {
        res.error = ErrnoError(errno, "open", cmd.stdout_path);
        return res;
      }
      posix_spawn_file_actions_adddup2(&fa, file_fd.fd, STDOUT_FILENO);
      break;
    }
    case Sink::Merge:
      res.error = Error("stdout cannot be merged");
      return res;
  }
  // stderr
  switch (cmd.err) {
    case Sink::Discard:
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case Sink::Collect:
    case Sink::Tee:
      if (!make_pipe(err_r, err_w)) {
        res.error = ErrnoError(errno);
        return res;
      }
      posix_spawn_file_actions_adddup2(&fa, err_w.fd, STDERR_FILENO);
      break;
    case Sink::Attach:
      break;
    case Sink::Merge:
      posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
      break;
    case Sink::File:
      res.error = Error("stderr cannot go to a file");
      return res;
  }

  std::vector<std::string> env = BuildEnv(cmd.env);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  file_fd.reset();
  if (rc != 0) {
    res.error = Error(fmt::format("fork/exec {}: {}", exe, ErrnoError(rc).message()));
    return res;
  }

  // Read both pipes until they close.
  struct Stream {
    Fd* fd;
    std::string* buf;
    int echo;
  };
  std::vector<Stream> streams;
  if (out_r.fd >= 0) streams.push_back({&out_r, &res.out, cmd.out == Sink::Tee ? STDOUT_FILENO : -1});
  if (err_r.fd >= 0) streams.push_back({&err_r, &res.err, cmd.err == Sink::Tee ? STDERR_FILENO : -1});
  char buf[65536];
  while (!streams.empty()) {
    std::vector<pollfd> pfds;
    for (auto& s : streams) pfds.push_back({s.fd->fd, POLLIN, 0});
    int n = ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = pfds.size(); i-- > 0;) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(streams[i].fd->fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        streams[i].fd->reset();
        streams.erase(streams.begin() + static_cast<long>(i));
        continue;
      }
      streams[i].buf->append(buf, static_cast<size_t>(r));
      if (streams[i].echo >= 0) WriteAll(streams[i].echo, buf, static_cast<size_t>(r));
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.error = ErrnoError(errno);
      return res;
    }
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
    if (res.exit_code != 0) res.error = Error(fmt::format("exit status {}", res.exit_code));
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    res.error = Error("signal: " + name);
  }
  return res;
}

namespace {
ProcessRunner*& RunnerSlot() {
  static RealProcessRunner real;
  static ProcessRunner* current = &real;
  return current;
}
}  // namespace

ProcessRunner& DefaultRunner() { return *RunnerSlot(); }
void SetDefaultRunner(ProcessRunner* r) {
  static RealProcessRunner real;
  RunnerSlot() = r ? r : &real;
}

}  // namespace qor::base
