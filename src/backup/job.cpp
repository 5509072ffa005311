/*
 * Prepares the state a backup and a restore share, draws the random tag that containerTmp puts
 * into temporary names, and passes their commands through the interrupt check.
 */
#include "backup/job.hpp"

#include <sys/random.h>

#include "backup/interrupt.hpp"

namespace qor::backup {

Job::Job(const config::Config& cfg, config::Paths paths, std::vector<setup::ServiceDir> dirs,
         base::ProcessRunner& runner, base::Clock& clock, log::Logger& logger, Identity id)
    : cfg_(cfg),
      paths_(std::move(paths)),
      dirs_(std::move(dirs)),
      runner_(runner),
      clock_(clock),
      logger_(logger),
      id_(std::move(id)) {
  // Twelve letters and digits from the system's random source.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12];
  size_t got = 0;
  // One call may give fewer bytes than asked or be cut short by a signal, so the loop goes on from
  // `got`.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  // The -1 drops the terminating NUL and leaves 36 characters: byte 37 gives index 1, 'b'.
  for (unsigned char c : raw) tag_ += kAlphabet[c % (sizeof kAlphabet - 1)];
}

base::ProcessOutput Job::run(const base::Command& c) { return InterruptGuard::RunUnlessInterrupted(runner_, c); }

}  // namespace qor::backup
