#pragma once
// Runs the real qorctl binary as an operator would, inside a private mount
// namespace where /etc and /opt are overlays whose writes land in this
// sandbox's directory. The machine's own /opt/qor, /etc/zolt and
// /etc/systemd/system are never touched, nor seen: inside, they start empty
// (absent) whatever the machine holds. Outside programs (docker,
// systemctl, ...) are bash scripts first on PATH that record their argument
// vectors and then run a body given by the test. The rest of PATH is a
// directory of links to a fixed list of real programs (kRealPeers): a
// program a test forgot to fake is not found, instead of running for real.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fakes/fakes.hpp"

namespace qor::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after the time limit (the test has failed)
};

// The real programs a sandboxed run may find on PATH besides the fakes.
extern const std::vector<std::string> kRealPeers;
// How long one sandboxed run may take before it is killed.
inline constexpr std::chrono::seconds kRunLimit{120};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return tmp_.path(); }
  // Where an absolute host path under /etc or /opt is stored for this sandbox
  // ("/opt/qor/etc/qor.yml" -> "<dir>/opt/upper/qor/etc/qor.yml").
  std::string HostPath(const std::string& abs) const;
  // Seeds a host file (parents created 0755).
  void WriteHostFile(const std::string& abs, const std::string& content, unsigned mode = 0644);
  std::string ReadHostFile(const std::string& abs) const;
  bool HostExists(const std::string& abs) const;
  // Permission bits of a host path (links followed); 0 when it does not exist.
  unsigned HostMode(const std::string& abs) const;

  // A fake program: records "name arg1 arg2 ..." (arguments quoted by bash's
  // printf %q) into the call log, then runs `body` (bash; "$@" available).
  void AddFake(const std::string& name, const std::string& body = "exit 0");
  // The recorded calls, optionally only those of one program.
  std::vector<std::string> Calls(const std::string& name = "") const;
  void ClearCalls();

  // Runs qorctl with `args`; `input` is fed on standard input.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::map<std::string, std::string>& env = {});
  // Runs any argument vector (usually a CommandLine() with additions) the way
  // Run does: `input` on standard input, both outputs captured. A run that
  // outlives `limit` is killed with its whole process group and fails the test.
  RunResult RunArgv(const std::vector<std::string>& argv, const std::string& input = "",
                    std::chrono::milliseconds limit = kRunLimit);
  // The argument vector that starts qorctl inside the namespace (for a test
  // that drives it some other way, under a pseudo-terminal for example).
  std::vector<std::string> CommandLine(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env = {}) const;
  // The same, with qorctl started by `via` inside the namespace: a program
  // that runs the rest of its arguments (setpriv ..., bash -c '...; exec "$@"' NAME).
  std::vector<std::string> CommandLineVia(const std::vector<std::string>& via,
                                          const std::vector<std::string>& args) const;

  std::string bin_dir() const { return tmp_.path() + "/bin"; }
  // Links to the real programs of kRealPeers.
  std::string peers_dir() const { return tmp_.path() + "/peers"; }
  // The PATH a sandboxed run gets: the fakes first, then the real peers.
  std::string search_path() const { return bin_dir() + ":" + peers_dir(); }
  std::string log_path() const { return tmp_.path() + "/calls.log"; }

 private:
  TempDir tmp_;
};

// Why sandboxed runs cannot work on this machine (not root, no unshare,
// overlayfs refused), or empty when they can. Checked once per process.
std::string SandboxUnavailable();
// True when SandboxUnavailable() is empty.
bool SandboxAvailable();

}  // namespace qor::testing
