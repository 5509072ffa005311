#pragma once
// Backup and restore end on SIGINT, SIGTERM or SIGHUP as every command does
// (base/interrupt.hpp), and also on a closed standard output (SIGPIPE,
// `qorctl backup --all | head -1`), without leaving anything behind: the
// step that waits on a child fails, the work directories are removed on
// the way out. Long loops of our own (archiving, extraction) look at
// Received() between chunks.

#include "base/interrupt.hpp"

namespace qor::backup {

class InterruptGuard : public base::InterruptGuard {
 public:
  // Must be made before any other thread of the command starts (a spinner).
  InterruptGuard() : base::InterruptGuard(true) {}
};

using base::StopChildren;

}  // namespace qor::backup
