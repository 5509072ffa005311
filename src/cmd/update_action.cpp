#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/root.hpp"
#include "selfupdate/updater.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

Status runUpdate(Context& ctx, const Args&, bool check_only) {
  const std::string& own = Version();
  auto updater = selfupdate::NewUpdater(own, ctx.logger);
  auto& term = ctx.terminal;

  if (check_only) {
    auto checked = updater.Check();
    if (!checked) return Fail(Wrapf(checked.error(), "verificando atualizacao: "));
    if (checked->available) {
      term.Print("Nova versao disponivel: {} (atual: {})\n", checked->info.Version, own);
      term.Print("Execute 'qorctl update' para atualizar.\n");
    } else {
      term.Print("Voce ja esta na versao mais recente: {}\n", own);
    }
    return {};
  }

  ui::Spinner spinner("Verificando atualizacoes...", term);
  spinner.Start();
  auto info = updater.Update();
  if (!info) {
    spinner.Stop(false);
    return Fail(info.error());
  }
  if (info->Version == own) {
    spinner.StopWithMessage(true, fmt::format("Ja esta na versao mais recente: {}", own));
  } else {
    spinner.StopWithMessage(true, fmt::format("Atualizado para versao {}", info->Version));
  }
  return {};
}

}  // namespace qor::cmd
