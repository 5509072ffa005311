// apply: configuration changes reach the installed stacks.

#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/service_helpers.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "docker/client.hpp"
#include "service/manager.hpp"
#include "setup/apply.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

// Exit status of apply --dry-run when something would change.
constexpr int kApplyDrift = 2;

}  // namespace

Status runApply(Context& ctx, const Args& args, const ApplyFlags& flags) {
  const bool dry_run = flags.dry_run;
  auto cfg = config::Load(ctx.config_path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));
  auto named = namedOrAllStacks(args);
  if (!named) return Fail(named.error());
  const std::vector<const base::StackEntry*> stacks = std::move(*named);
  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  // Apply brings installed stacks in line; it never installs one.
  std::vector<std::string> installed;
  for (const auto* s : stacks) {
    if (mgr->IsInstalled(std::string(s->Stack))) installed.emplace_back(s->Stack);
  }
  if (!args.empty() && installed.empty()) {
    return Fail(Errorf("stack {} nao esta instalada (use 'qorctl install')", stacks.front()->Stack));
  }
  if (installed.empty()) return Fail(Error("nenhuma stack instalada para aplicar (use 'qorctl install')"));

  const setup::ApplyOptions opts{.runner = ctx.runner, .logger = ctx.logger, .paths = ctx.paths};
  auto plan = setup::PlanApply(*cfg, installed, opts);
  if (!plan) return Fail(plan.error());
  auto& term = ctx.terminal;
  if (!plan->Changed()) {
    term.Write("Nenhuma alteracao: os arquivos das stacks ja correspondem a configuracao.\n");
    return {};
  }
  term.Write(setup::DescribeChanges(*cfg, *plan));
  term.Write(setup::DescribeSecretChanges(*plan));
  const auto refused = plan->Refused();

  std::vector<std::string> displays;
  const auto recreate = plan->StacksToRecreate();
  for (const auto& s : recreate) displays.push_back(base::Stacks().DisplayName(s));
  const std::string recreateList = displays.empty() ? "nenhuma" : base::Join(displays, ", ");
  if (dry_run) {
    if (!refused.empty() && !flags.force) {
      term.Write("\nSem --force, o apply recusaria as alteracoes marcadas com '!'.\n");
    }
    term.Print("\nStacks que seriam recriadas: {}\n", recreateList);
    term.Write("Modo --dry-run: nenhum arquivo foi alterado.\n");
    // As diff does: 2 says there is drift, so that a script can act on it.
    return Fail(Error::Quiet(kApplyDrift, "apply --dry-run: ha alteracoes a aplicar"));
  }
  if (!refused.empty() && !flags.force) {
    std::string why;
    for (const auto& r : refused) why += "  - " + r.reason + "\n";
    return Fail(
        Errorf("nada foi alterado: estas alteracoes deixariam dados guardados inacessiveis:\n{}"
               "Desfaca-as com 'qorctl config set', ou use 'qorctl apply --force' se a troca ja foi feita nos "
               "proprios servicos ou os dados podem ser perdidos.",
               why));
  }
  term.Write("\n");
  // Files staged, passwords changed, files put in place: whatever fails, the
  // databases and the files agree, or the error says how to finish.
  if (auto st = setup::ApplyChanges(*plan, opts, term); !st) return st;
  for (const auto& s : recreate) {
    const std::string display = base::Stacks().DisplayName(s);
    ui::Spinner sp(fmt::format("Recriando {}...", display), term);
    sp.Start();
    if (auto st = mgr->Start(nullptr, {s}); !st) {
      sp.Stop(false);
      // A second apply finds nothing to write, so it would not try again.
      term.Print("  Os arquivos ja foram gravados; use 'qorctl start {}' para tentar de novo.\n", s);
      return Fail(Wrapf(st.error(), "erro ao recriar {}: ", display));
    }
    const std::string_view balancer = base::Stacks().Find(s)->Balancer;
    if (!balancer.empty() && plan->BalancerRestart()) {
      docker::Client dc(ctx.runner, ctx.logger);
      if (auto st = dc.ComposeRestart(mgr->composeFile(s), compose::ProjectName(s), {std::string(balancer)}); !st) {
        sp.Stop(false);
        return Fail(Wrapf(st.error(), "reiniciando o balanceador: "));
      }
    }
    sp.StopWithMessage(true, fmt::format("{} recriado", display));
  }
  // A recreated stack counts as applied only once it is back up as status
  // judges it.
  const auto unhealthy = waitForStacks(ctx, *mgr, recreate, kHealthLimit);
  if (!unhealthy.empty()) {
    printNotHealthy(term, "✗ Configuracao gravada, mas nem todas as stacks recriadas voltaram saudaveis:", unhealthy);
    return Fail(Errorf("stacks nao saudaveis apos o apply: {}", notHealthyNames(unhealthy)));
  }
  term.Write("\n" + term.Styled(base::Style::Success, "✓ Configuracao aplicada!") + "\n");
  if (!recreate.empty()) term.Write("  Use 'qorctl status' para verificar o estado.\n");
  return {};
}

}  // namespace qor::cmd
