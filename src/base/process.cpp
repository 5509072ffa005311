#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/fd.hpp"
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

using Clock = std::chrono::steady_clock;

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

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// What the child is started with, and the parent's ends of its pipes.
class Launch {
 public:
  Launch() { posix_spawn_file_actions_init(&fa_); }
  ~Launch() { posix_spawn_file_actions_destroy(&fa_); }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Resolves the program and wires standard input (the descriptor handed
  // over, or the null device) and each output stream as its Sink asks.
  std::optional<Error> SetUp(const Command& cmd) {
    if (cmd.argv.empty()) return Error("exec: no command");
    exe_ = FindExecutable(cmd.argv[0]);
    if (exe_.empty()) return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.argv[0]));
    if (cmd.stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa_, cmd.stdin_fd, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    switch (cmd.out) {
      case Sink::Discard: posix_spawn_file_actions_addopen(&fa_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0); break;
      case Sink::Collect:
      case Sink::Tee:
        if (!MakePipe(out_r, out_w_)) return ErrnoError(errno);
        posix_spawn_file_actions_adddup2(&fa_, out_w_.get(), STDOUT_FILENO);
        break;
      case Sink::Attach: break;
      case Sink::File:
        if (cmd.stdout_fd >= 0) {
          posix_spawn_file_actions_adddup2(&fa_, cmd.stdout_fd, STDOUT_FILENO);
          break;
        }
        // Always a new file: nothing planted at the name (a link, a file
        // with a wider mode) is written through.
        file_.reset(
            ::open(cmd.stdout_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, cmd.stdout_mode));
        if (!file_.valid()) return ErrnoError(errno, "open", cmd.stdout_path);
        posix_spawn_file_actions_adddup2(&fa_, file_.get(), STDOUT_FILENO);
        break;
      case Sink::Merge: return Error("stdout cannot be merged");
    }
    switch (cmd.err) {
      case Sink::Discard: posix_spawn_file_actions_addopen(&fa_, STDERR_FILENO, "/dev/null", O_WRONLY, 0); break;
      case Sink::Collect:
      case Sink::Tee:
        if (!MakePipe(err_r, err_w_)) return ErrnoError(errno);
        posix_spawn_file_actions_adddup2(&fa_, err_w_.get(), STDERR_FILENO);
        break;
      case Sink::Attach: break;
      case Sink::Merge:
        // The file actions run in order: stdout is already in place.
        posix_spawn_file_actions_adddup2(&fa_, STDOUT_FILENO, STDERR_FILENO);
        break;
      case Sink::File: return Error("stderr cannot go to a file");
    }
    return std::nullopt;
  }

  // Starts the child with SIGPIPE and SIGINT at their defaults and nothing
  // blocked. The child stays in our process group, so that the operator's
  // Ctrl-C reaches it as it reaches us. The parent's copies of the write
  // ends are closed here: the pipes report end of file once the child (and
  // whatever it started) has closed them.
  Result<pid_t> Spawn(const Command& cmd) {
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
    int rc = posix_spawn(&pid, exe_.c_str(), &fa_, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    out_w_.reset();
    err_w_.reset();
    file_.reset();
    if (rc != 0) return Fail(Error(fmt::format("fork/exec {}: {}", exe_, ErrnoError(rc).message())));
    return pid;
  }

  const std::string& exe() const { return exe_; }

  UniqueFd out_r, err_r;

 private:
  static bool MakePipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
    return true;
  }

  std::string exe_;
  posix_spawn_file_actions_t fa_;
  UniqueFd out_w_, err_w_, file_;
};

// One output pipe being read: where its bytes go.
struct Stream {
  UniqueFd* fd;
  std::string* buf;
  int echo;  // our own stream for Sink::Tee, or -1
};

enum class PumpEnd { Closed, Deadline, Failed };

// Reads the pipes until both report end of file, the deadline passes or
// poll fails (`err` then holds why).
PumpEnd Pump(std::vector<Stream> streams, std::optional<Clock::time_point> deadline,
             RealProcessRunner::PollFunction poll_fn, int& err) {
  char buf[65536];
  while (!streams.empty()) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return PumpEnd::Deadline;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000));
    }
    std::vector<pollfd> pfds;
    for (auto& s : streams) pfds.push_back({s.fd->get(), POLLIN, 0});
    int n = poll_fn(pfds.data(), pfds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return PumpEnd::Failed;
    }
    for (size_t i = pfds.size(); i-- > 0;) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t r = ::read(streams[i].fd->get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        streams[i].fd->reset();
        streams.erase(streams.begin() + static_cast<long>(i));
        continue;
      }
      streams[i].buf->append(buf, static_cast<size_t>(r));
      if (streams[i].echo >= 0) (void)WriteAll(streams[i].echo, std::string_view(buf, static_cast<size_t>(r)), "");
    }
  }
  return PumpEnd::Closed;
}

// Waits for the child to end, until the deadline when there is one. Returns
// false when the deadline passed first; `err` is set when waitpid fails.
bool Reap(pid_t pid, std::optional<Clock::time_point> deadline, int& status, int& err) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (r == pid) return true;
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return true;
    }
    // Still running (WNOHANG): look again shortly, up to the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return false;
    ::poll(nullptr, 0, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 20)));
  }
}

// Kills the child and collects it, so that no process outlives the call.
void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

void SetExitResult(int status, ProcessOutput& res) {
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
    if (res.exit_code != 0) res.error = Error(fmt::format("exit status {}", res.exit_code));
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    res.error = Error("signal: " + name);
  }
}

}  // namespace

ProcessOutput RealProcessRunner::Run(const Command& cmd) {
  ProcessOutput res;
  if (logger_ != nullptr) logger_->Debug("executando comando", {{"args", cmd.argv}});
  Launch launch;
  if (auto err = launch.SetUp(cmd)) {
    res.error = std::move(*err);
    return res;
  }
  std::optional<Clock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = Clock::now() + cmd.timeout;
  auto pid = launch.Spawn(cmd);
  if (!pid) {
    res.error = pid.error();
    return res;
  }

  std::vector<Stream> streams;
  if (launch.out_r.valid()) streams.push_back({&launch.out_r, &res.out, cmd.out == Sink::Tee ? STDOUT_FILENO : -1});
  if (launch.err_r.valid()) streams.push_back({&launch.err_r, &res.err, cmd.err == Sink::Tee ? STDERR_FILENO : -1});
  int err = 0;
  PumpEnd end = Pump(std::move(streams), deadline, poll_, err);
  int status = 0;
  if (end == PumpEnd::Closed && !Reap(*pid, deadline, status, err)) end = PumpEnd::Deadline;
  if (end != PumpEnd::Closed) {
    // A child still running is killed: waiting for it with the pipes open
    // could block for ever. Whatever it started and still holds the pipes
    // meets a closed pipe on its next write.
    KillAndReap(*pid);
    launch.out_r.reset();
    launch.err_r.reset();
    res.exit_code = -1;
    if (end == PumpEnd::Failed) {
      res.error = ErrnoError(err, "poll", launch.exe());
    } else {
      res.error = Error(fmt::format("tempo limite de {} excedido; processo encerrado", DurationText(cmd.timeout)));
    }
    if (logger_ != nullptr) logger_->Debug("comando interrompido", {{"args", cmd.argv}, {"error", *res.error}});
    return res;
  }
  if (err != 0) {
    res.error = ErrnoError(err);
    return res;
  }
  SetExitResult(status, res);
  return res;
}

}  // namespace qor::base
