#include "cmd/service_words.hpp"

namespace qor::cmd {

std::vector<std::string> BackupWords() {
  return {"manager", "worker-agent", "alert-report", "database", "s3", "all"};
}

}  // namespace qor::cmd
