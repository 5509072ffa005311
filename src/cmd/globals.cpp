/*
 * Holds the process-wide global options, created on the first call with the default configuration
 * path and the other two fields false.
 */
#include "cmd/actions.hpp"
#include "config/config.hpp"

namespace qor::cmd {

GlobalOptions& Globals() {
  static GlobalOptions g{config::DefaultConfigPath(), false, false};
  return g;
}

}  // namespace qor::cmd
