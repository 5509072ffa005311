#include "fakes/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

#ifndef QORCTL_BIN
#define QORCTL_BIN "qorctl"
#endif

namespace qor::testing {

namespace fs = std::filesystem;

namespace {

// Mounts the overlays, then execs the rest of its arguments. Runs as
// `unshare --mount --propagation private bash -c SCRIPT qorctl-sandbox DIR PROG ARGS...`.
const char* kEnterScript = R"(set -e
d="$1"; shift
for top in etc opt; do
  mkdir -p "$d/$top/upper" "$d/$top/work"
  mount -t overlay overlay -o "lowerdir=$d/$top/hide:/$top,upperdir=$d/$top/upper,workdir=$d/$top/work" "/$top"
done
# Name look-ups stay on this machine: the hosts file knows only localhost, and
# the one name server is loopback, where nothing answers unless a test starts
# a stand-in there. No test reaches the outside network through a name.
if [ ! -e "$d/etc/upper/resolv.conf" ]; then
  rm -f /etc/resolv.conf  # it may be a link out of the overlay
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >/etc/resolv.conf
fi
if [ ! -e "$d/etc/upper/hosts" ]; then
  rm -f /etc/hosts
  printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' >/etc/hosts
fi
cd /
exec "$@"
)";

// The platform's own folders start as on a bare host whatever this machine
// holds: a middle layer between the machine's /etc and /opt and the
// sandbox's upper layer hides /opt/qor and /etc/zolt (whiteouts: absent) and
// /etc/systemd/system (an opaque folder: present and empty). A machine where
// the tool was once installed reads the same as a clean one; what the
// sandbox itself writes there (the upper layer) stays visible.
void makeHideLayer(const std::string& dir) {
  auto fail = [](const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
  };
  fs::create_directories(dir + "/opt/hide");
  fs::create_directories(dir + "/etc/hide/systemd/system");
  for (const char* hidden : {"/opt/hide/qor", "/etc/hide/zolt"}) {
    const std::string p = dir + hidden;
    if (::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(0, 0)) != 0 && errno != EEXIST) fail("mknod", p);
  }
  const std::string opaque = dir + "/etc/hide/systemd/system";
  if (::setxattr(opaque.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) fail("setxattr", opaque);
}

}  // namespace

const std::vector<std::string> kRealPeers = {
    // shells and the tools fake bodies and the runner's script use
    "bash",
    "sh",
    "env",
    "cat",
    "chmod",
    "dirname",
    "basename",
    "mkdir",
    "rm",
    "mv",
    "cp",
    "ln",
    "ls",
    "touch",
    "grep",
    "sed",
    "head",
    "tail",
    "sort",
    "wc",
    "tr",
    "cut",
    "sleep",
    "date",
    "id",
    "mktemp",
    "stat",
    "find",
    // peers the program itself uses for real
    "jq",
    "tar",
    "gzip",
    "flock",
    "uname",
    "nproc",
    "df",
    "free",
    "uptime",
    "hostname",
    // what tests put in front of qorctl
    "setpriv",
};

std::string SandboxUnavailable() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    if (base::FindExecutable("unshare").empty()) return "needs unshare (util-linux)";
    // Enter a sandbox exactly as a run does and write through both overlays.
    TempDir t;
    try {
      makeHideLayer(t.path());
    } catch (const std::exception& e) {
      return std::string("the sandbox's hiding layer cannot be made here: ") + e.what();
    }
    base::Command cmd = base::Command::Collect({"unshare", "--mount", "--propagation", "private", "bash", "-c",
                                                kEnterScript, "qorctl-sandbox", t.path(), "touch",
                                                "/etc/.qorctl-sandbox-probe", "/opt/.qorctl-sandbox-probe"});
    auto res = base::RealProcessRunner().Run(cmd);
    if (!res.ok() || !fs::exists(t / "etc/upper/.qorctl-sandbox-probe") ||
        !fs::exists(t / "opt/upper/.qorctl-sandbox-probe")) {
      return "the sandbox's overlays on /etc and /opt do not work here: " + base::TrimSpace(res.err + res.out);
    }
    return "";
  }();
  return why;
}

bool SandboxAvailable() { return SandboxUnavailable().empty(); }

Sandbox::Sandbox() {
  fs::create_directories(bin_dir());
  fs::create_directories(peers_dir());
  for (const auto& name : kRealPeers) {
    std::string target = base::FindExecutable(name);
    if (!target.empty()) fs::create_symlink(target, peers_dir() + "/" + name);
  }
  if (SandboxAvailable()) makeHideLayer(tmp_.path());
  for (const char* top : {"etc", "opt"}) {
    fs::create_directories(tmp_.path() + "/" + top + "/upper");
    fs::create_directories(tmp_.path() + "/" + top + "/work");
  }
  std::ofstream(log_path()).close();
}

Sandbox::~Sandbox() {
  // overlayfs leaves a root-owned work/ directory; remove_all copes with it.
}

std::string Sandbox::HostPath(const std::string& abs) const {
  for (const char* top : {"/etc", "/opt"}) {
    std::string t = top;
    if (abs == t || abs.rfind(t + "/", 0) == 0) {
      return tmp_.path() + t + "/upper" + abs.substr(t.size());
    }
  }
  return abs;
}

void Sandbox::WriteHostFile(const std::string& abs, const std::string& content, unsigned mode) {
  std::string p = HostPath(abs);
  fs::create_directories(fs::path(p).parent_path());
  ::unlink(p.c_str());
  auto st = base::WriteFile(p, content, mode);
  ::chmod(p.c_str(), mode);
  if (!st) throw std::runtime_error(st.error().message());
}

std::string Sandbox::ReadHostFile(const std::string& abs) const {
  auto r = base::ReadFile(HostPath(abs));
  return r ? *r : std::string();
}

bool Sandbox::HostExists(const std::string& abs) const {
  struct stat st {};
  return ::lstat(HostPath(abs).c_str(), &st) == 0;
}

unsigned Sandbox::HostMode(const std::string& abs) const {
  struct stat st {};
  if (::stat(HostPath(abs).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void Sandbox::AddFake(const std::string& name, const std::string& body) {
  // The line is made first and appended with one write: calls that run at
  // the same time never mix their words.
  std::string script = "#!/bin/bash\nqor_call=" + base::ShellQuote(name) +
                       "; for a in \"$@\"; do printf -v qor_call '%s %q' \"$qor_call\" \"$a\"; done; "
                       "printf '%s\\n' \"$qor_call\" >> " +
                       base::ShellQuote(log_path()) + "; unset qor_call\n" + body + "\n";
  std::string p = bin_dir() + "/" + name;
  ::unlink(p.c_str());
  auto st = base::WriteFile(p, script, 0755);
  if (!st) throw std::runtime_error(st.error().message());
}

std::vector<std::string> Sandbox::Calls(const std::string& name) const {
  std::vector<std::string> out;
  auto r = base::ReadFile(log_path());
  if (!r) return out;
  for (auto& line : base::SplitLines(*r)) {
    if (name.empty() || line == name || line.rfind(name + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

void Sandbox::ClearCalls() { std::ofstream(log_path(), std::ios::trunc).close(); }

std::vector<std::string> Sandbox::CommandLine(const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env) const {
  std::vector<std::string> argv = {"unshare", "--mount",    "--propagation",  "private",   "bash",
                                   "-c",      kEnterScript, "qorctl-sandbox", tmp_.path(), "env"};
  argv.push_back("PATH=" + search_path());
  // Output is captured through pipes; the tests read the codes a terminal
  // would get, whatever the machine's own TERM or NO_COLOR. A test's own
  // values come later and win.
  argv.insert(argv.end(), {"CLICOLOR_FORCE=1", "NO_COLOR=", "TERM=xterm"});
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(QORCTL_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> Sandbox::CommandLineVia(const std::vector<std::string>& via,
                                                 const std::vector<std::string>& args) const {
  auto argv = CommandLine(args);
  argv.insert(std::find(argv.begin(), argv.end(), "env"), via.begin(), via.end());
  return argv;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env) {
  return RunArgv(CommandLine(args, env), input);
}

RunResult Sandbox::RunArgv(const std::vector<std::string>& argv, const std::string& input,
                           std::chrono::milliseconds limit) {
  RunResult res;
  std::string in_path = tmp_.path() + "/stdin";
  std::string out_path = tmp_.path() + "/stdout";
  std::string err_path = tmp_.path() + "/stderr";
  (void)base::WriteFile(in_path, input, 0600);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setsid();
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return res;
  }
  // The child leads its own session, so the whole run (unshare, the shell,
  // qorctl and whatever it started) goes with one signal to the group.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      res.timed_out = true;
      break;
    }
    ::usleep(20 * 1000);
  }
  res.exit_code = !res.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.out = base::ReadFile(out_path).value_or("");
  res.err = base::ReadFile(err_path).value_or("");
  if (res.timed_out) {
    ADD_FAILURE() << "sandboxed run killed after " << limit.count() << " ms: " << base::Join(argv, " ");
  }
  return res;
}

}  // namespace qor::testing
