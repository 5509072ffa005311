#include "cmd/actions.hpp"

namespace qor::cmd {

GlobalOptions& Globals() {
  static GlobalOptions g{"/opt/qor/etc/qor.yml", false, false};
  return g;
}

}  // namespace qor::cmd
