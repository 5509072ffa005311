#include "backup/job.hpp"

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
      id_(std::move(id)) {}

base::ProcessOutput Job::run(const base::Command& c) { return InterruptGuard::RunUnlessInterrupted(runner_, c); }

}  // namespace qor::backup
