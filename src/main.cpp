#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/terminal.hpp"
#include "cmd/root.hpp"

namespace qor::build {
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace qor::build

namespace {

// A standard stream started closed gets /dev/null: otherwise the first file
// the program opens would take its number, and a question would read that
// file's bytes as answers (or a message would land in it).
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardStreams();
  // Before any thread: Ctrl-C, SIGTERM and SIGHUP end every command the same
  // way (cmd::Execute says what was left done and undone).
  qor::base::InterruptGuard interrupts;
  qor::base::ProcessTerminal terminal;
  qor::base::SystemClock clock;
  // Records go through the terminal so that they keep their order with the
  // rest of standard error; --verbose lowers the level once the line is parsed.
  qor::log::Logger logger(qor::log::Level::Info, [&terminal](std::string_view line) {
    std::string s(line);
    s += '\n';
    terminal.WriteErr(s);
  });
  qor::base::RealProcessRunner runner(logger);
  qor::base::Context ctx{runner, terminal, clock, logger, qor::base::HostPaths{}};

  qor::cmd::SetVersionInfo(qor::build::kVersion, qor::build::kCommit);
  auto st = qor::cmd::Execute(ctx, argc, argv);
  return st ? 0 : st.error().ExitCode();
}
