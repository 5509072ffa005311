// support: the diagnostic bundle for technical support.

#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/root.hpp"
#include "config/config.hpp"
#include "platform/check.hpp"
#include "support/collector.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

Status runSupport(Context& ctx, const Args&) {
  // The bundle is most needed when something is already wrong: a
  // configuration that does not load is one more fact for it, and the rest
  // is collected with the defaults in its place.
  support::BundleFacts facts;
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) {
    facts.gaps.push_back("configuracao: " + cfg.error().message());
    ctx.logger.Warn("configuracao nao carregada; o pacote de suporte segue com os valores padrao",
                    {{"error", cfg.error()}});
    cfg = config::NewDefault();
  }
  facts.qorctl_version = Version();
  // The same checks `check` runs for the installed stacks; the analysis
  // lists those that are not ok.
  facts.checks = platform::RunChecks(ctx, *cfg, "");
  auto collector =
      support::Collector(*cfg, config::PathsUnder(ctx.paths.Qor), ctx.runner, ctx.clock, ctx.logger, std::move(facts));
  ui::Spinner sp("Coletando informacoes de suporte...", ctx.terminal);
  sp.Start();
  auto archive = collector.Collect();
  if (!archive) {
    sp.Stop(false);
    return Fail(archive.error());
  }
  sp.StopWithMessage(true, "Arquivo gerado: " + *archive);
  ctx.terminal.Write("\nEnvie este arquivo para o suporte tecnico.\n");
  return {};
}

}  // namespace qor::cmd
