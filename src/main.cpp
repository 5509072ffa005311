#include "cmd/root.hpp"

namespace qor::build {
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace qor::build

int main(int argc, char** argv) {
  qor::cmd::SetVersionInfo(qor::build::kVersion, qor::build::kCommit);
  return qor::cmd::Execute(argc, argv) ? 0 : 1;
}
