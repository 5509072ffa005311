// support: the diagnostic bundle for technical support.

#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "support/collector.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

Status runSupport(const Args&) {
  auto cfg = config::Load(Globals().config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  auto collector = support::NewCollector(*cfg);
  ui::Spinner sp("Coletando informacoes de suporte...");
  sp.Start();
  auto archive = collector.Collect();
  if (!archive) {
    sp.Stop(false);
    return Fail(archive.error());
  }
  sp.StopWithMessage(true, "Arquivo gerado: " + *archive);
  base::DefaultTerminal().Write("\nEnvie este arquivo para o suporte tecnico.\n");
  return {};
}

}  // namespace qor::cmd
