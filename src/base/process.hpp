#pragma once
// Child processes. Every outside program runs through a ProcessRunner so that
// tests can replace it. A Command is an argument vector (argv[0] is looked up
// on PATH) plus how each output stream is handled. Standard input is the null
// device unless the command hands the child one open descriptor to read.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qor::log {
class Logger;
}

namespace qor::base {

enum class Sink {
  Discard,  // the null device
  Collect,  // read into ProcessOutput::out / err
  Attach,   // the program's own stdout / stderr (the operator's terminal)
  Tee,      // shown on the program's own stream and collected as well
  File,     // stdout only: written into Command::stdout_path
  Merge,    // stderr only: into the same destination as stdout, in order
};

struct Command {
  std::vector<std::string> argv;
  Sink out = Sink::Discard;
  Sink err = Sink::Collect;
  // Extra environment variables for the child only (NAME, value).
  std::vector<std::pair<std::string, std::string>> env;
  // For Sink::File: created new with stdout_mode (an existing name or a
  // link there is refused), unless
  // stdout_fd names an open descriptor to write into instead.
  std::string stdout_path;
  mode_t stdout_mode = 0600;
  int stdout_fd = -1;
  // When set, the child's standard input reads this open descriptor (from
  // its current offset, which the child shares); otherwise the null device.
  // The caller keeps the descriptor and closes it.
  int stdin_fd = -1;
  // Time limit; zero means none. A child still running when it is reached is
  // killed (SIGKILL) and the result carries a "tempo limite" error with the
  // output read so far.
  std::chrono::milliseconds timeout{0};

  // Conveniences for the common shapes.
  static Command Quiet(std::vector<std::string> argv);     // out discarded, err collected
  static Command Collect(std::vector<std::string> argv);   // out and err collected apart
  static Command Combined(std::vector<std::string> argv);  // out+err collected together in order
  static Command Attached(std::vector<std::string> argv);  // both on the terminal
};

struct ProcessOutput {
  int exit_code = -1;
  std::string out;  // collected stdout (or combined output)
  std::string err;  // collected stderr
  // Set when the program could not run or ended unsuccessfully:
  // "exit status N", "signal: killed", or the start failure.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessOutput Run(const Command& cmd) = 0;
  // Search-path lookup, as the shell would do it.
  virtual bool LookPath(const std::string& name) = 0;
};

// The real runner (posix_spawn, pipes, poll). Logs every command at debug level.
class RealProcessRunner : public ProcessRunner {
 public:
  using PollFunction = int (*)(pollfd*, nfds_t, int);
  RealProcessRunner() = default;
  // Each command and each interrupted wait is recorded at debug level.
  explicit RealProcessRunner(log::Logger& logger) : logger_(&logger) {}
  // `poll_fn` replaces poll(2) for tests of its failure.
  explicit RealProcessRunner(PollFunction poll_fn) : poll_(poll_fn) {}
  ProcessOutput Run(const Command& cmd) override;
  bool LookPath(const std::string& name) override;

 private:
  PollFunction poll_ = ::poll;
  log::Logger* logger_ = nullptr;  // none: no records
};

// Full path of `name` on PATH, or empty.
std::string FindExecutable(const std::string& name);

}  // namespace qor::base
