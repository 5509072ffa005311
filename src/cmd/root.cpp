#include "cmd/root.hpp"

#include <CLI/CLI.hpp>

#include "base/terminal.hpp"

namespace qor::cmd {

namespace {
std::string g_version = "dev";
std::string g_commit = "none";
}  // namespace

void SetVersionInfo(std::string version, std::string commit) {
  g_version = std::move(version);
  g_commit = std::move(commit);
}
const std::string& Version() { return g_version; }
const std::string& Commit() { return g_commit; }

bool Execute(int argc, char** argv) {
  CLI::App app{"CLI para administracao do Qorvane (QOR)", "qorctl"};
  auto* version = app.add_subcommand("version", "Exibe a versao do qorctl");
  version->callback([] { base::DefaultTerminal().Print("qorctl {} (commit: {})\n", g_version, g_commit); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return true;
    base::DefaultTerminal().WriteErr(std::string("Erro: ") + e.what() + "\n");
    return false;
  }
  return true;
}

}  // namespace qor::cmd
