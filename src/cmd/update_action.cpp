/*
 * Runs the update command in one of two ways, both through an updater built from the context and
 * the flags. With the check flag it only queries and prints what it found; otherwise it performs
 * the update behind a spinner and reports whether something was installed.
 */
#include "base/files.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/root.hpp"
#include "selfupdate/updater.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

Status runUpdate(Context& ctx, const Args&, const UpdateFlags& flags) {
  const std::string& own = Version();
  selfupdate::UpdaterOptions opts;
  opts.state_dir = ctx.paths.StateDir();
  opts.allow_downgrade = flags.allow_downgrade;
  // The updater borrows the runner and clock by pointer, so ctx must outlive it.
  opts.runner = &ctx.runner;
  opts.clock = &ctx.clock;
  auto updater = selfupdate::NewUpdater(own, ctx.logger, std::move(opts));
  auto& term = ctx.terminal;

  if (flags.check) {
    auto checked = updater.Check();
    if (!checked) {
      // Transport failures already carry this context from the updater.
      constexpr std::string_view kContext = "verificando atualizacao: ";
      // Avoids printing the same prefix twice when the error already starts with it.
      if (checked.error().message().starts_with(kContext)) return Fail(checked.error());
      return Fail(Wrapf(checked.error(), "verificando atualizacao: "));
    }
    if (checked->available) {
      term.Print("Nova versao disponivel: {} (atual: {})\n", checked->info.Version, own);
      term.Print("Execute 'qorctl update' para atualizar.\n");
    } else {
      term.Print("Voce ja esta na versao mais recente: {}\n", own);
      // A published version older than this one is not "available", so the line above is printed
      // first and this hint follows.
      if (checked->older) {
        term.Print("A versao publicada ({}) e anterior a esta; 'qorctl update --allow-downgrade' volta a ela.\n",
                   checked->info.Version);
      }
    }
    return {};
  }

  ui::Spinner spinner("Verificando atualizacoes...", term);
  spinner.Start();
  auto info = updater.Update();
  if (!info) {
    // The spinner is stopped before the error goes back, so it is no longer running when the
    // caller handles it.
    spinner.Stop(false);
    return Fail(info.error());
  }
  if (info->installed) {
    spinner.StopWithMessage(true, fmt::format("Atualizado para versao {}", info->info.Version));
  } else {
    spinner.StopWithMessage(true, fmt::format("Ja esta na versao mais recente: {}", own));
  }
  return {};
}

}  // namespace qor::cmd
