#include "cmd/logger.hpp"

#include <string>

#include "base/terminal.hpp"

namespace qor::cmd {

namespace {
std::shared_ptr<log::Logger> g_logger;
}  // namespace

void initLogger(bool verbose) {
  // Written through the terminal seam so tests see records in order with the
  // rest of standard error.
  auto sink = [](std::string_view line) {
    std::string s(line);
    s += '\n';
    base::DefaultTerminal().WriteErr(s);
  };
  g_logger = std::make_shared<log::Logger>(verbose ? log::Level::Debug : log::Level::Info, sink);
  log::SetDefault(g_logger);
}

std::shared_ptr<log::Logger> Logger() { return g_logger; }

}  // namespace qor::cmd
