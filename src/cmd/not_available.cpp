/*
 * Builds the error that names a command not yet available.
 */
#include "cmd/actions.hpp"

namespace qor::cmd {

Error notAvailableYet(const std::string& command) {
  return Errorf("o comando {} ainda nao esta disponivel nesta versao", command);
}

}  // namespace qor::cmd
