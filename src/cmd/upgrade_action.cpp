// upgrade: new images for installed stacks.

#include <memory>

#include "base/files.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "cmd/service_helpers.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"
#include "service/registry.hpp"
#include "setup/apply.hpp"
#include "ui/spinner.hpp"

namespace qor::cmd {

namespace {

std::vector<std::string> stackDefsToNames(const std::vector<service::StackDefinition>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Stack);
  return names;
}

// One phase inside a spinner: failed or succeeded by its outcome.
Status phase(Context& ctx, const std::string& message, const std::function<Status()>& op) {
  ui::Spinner sp(message, ctx.terminal);
  sp.Start();
  auto st = op();
  sp.Stop(st.has_value());
  return st;
}

// Puts the previous tag back in the configuration file and the Compose files
// of `stacks` after the new one could not be used; says so on the terminal.
// Returns `cause`, with a note when the way back failed as well.
Error restoreTag(Context& ctx, config::Config& cfg, service::Manager& mgr,
                 const std::vector<service::StackDefinition>& stacks, const std::string& previous,
                 const std::string& wanted, const Error& cause) {
  cfg.Platform.ImageTag = previous;
  Status st = config::Save(cfg, ctx.config_path);
  if (st) st = mgr.GenerateComposeFiles(stacks);
  if (st) st = setup::WriteEnvFiles(cfg, stackDefsToNames(stacks), ctx.paths.Zolt, ctx.logger);
  if (!st) {
    ctx.terminal.Print("\n\033[31m✗\033[0m Nao foi possivel restaurar a tag {}: {}\n", previous, st.error());
    return Error(fmt::format("{}\nATENCAO: a configuracao pode ter ficado com a tag {}; restaure com "
                             "'qorctl config set platform.image_tag {}' e 'qorctl upgrade'",
                             cause.message(), wanted, previous),
                 cause);
  }
  ctx.terminal.Print(
      "\n\033[33m⚠\033[0m Tag {} restaurada na configuracao e nos arquivos Compose; "
      "as stacks seguem com as imagens atuais.\n",
      previous);
  return Error(fmt::format("tag {} nao aplicada: {}", wanted, cause.message()), cause);
}

}  // namespace

Status runUpgrade(Context& ctx, const Args& args, const std::string& version) {
  // Everything is checked before anything changes.
  if (!version.empty()) {
    if (auto st = config::ValidateImageTag(version); !st) return Fail(Wrapf(st.error(), "--version invalida: "));
  }
  const std::string path = ctx.config_path;
  auto cfg = config::Load(path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  auto named = namedOrAllStacks(args);
  if (!named) return Fail(named.error());
  const std::vector<service::StackDefinition> stacks = std::move(*named);

  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  // An upgrade moves installed stacks to new images; it never installs one
  // (no .env files, no unit, no balancer files would come with it).
  std::vector<service::StackDefinition> installed;
  for (const auto& s : stacks) {
    if (base::PathExists(mgr->composeFile(s.Stack))) installed.push_back(s);
  }
  if (!args.empty() && installed.empty()) {
    return Fail(Errorf("stack {} nao esta instalada (use 'qorctl install')", stacks.front().Stack));
  }
  if (installed.empty()) return Fail(Error("nenhuma stack instalada para atualizar (use 'qorctl install')"));

  const std::string previous = cfg->Platform.ImageTag;
  const bool newTag = !version.empty() && version != previous;
  if (!version.empty()) {
    cfg->Platform.ImageTag = version;
    if (auto st = config::Save(*cfg, path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
    ctx.terminal.Print("Tag atualizada para: {}\n", version);
  }
  // Until the new images are in place, a failure puts the previous tag back:
  // the next restart or reboot must find images that exist.
  auto undo = [&](const Error& cause) -> Status {
    if (!newTag) return Fail(cause);
    return Fail(restoreTag(ctx, *cfg, *mgr, installed, previous, version, cause));
  };

  const auto names = stackDefsToNames(installed);
  // The .env files are rendered from the same configuration as the Compose
  // files, so that both hold the same values (the image tag among them).
  auto regenerate = [&]() -> Status {
    if (auto st = mgr->GenerateComposeFiles(installed); !st) return st;
    return setup::WriteEnvFiles(*cfg, names, ctx.paths.Zolt, ctx.logger);
  };
  if (auto st = phase(ctx, "Regenerando Docker Compose files...", regenerate); !st) return undo(st.error());

  auto current = std::make_unique<ui::Spinner>("Baixando novas imagens...", ctx.terminal);
  current->Start();
  auto onBuild = [&current, &ctx](const std::string& stack) {
    current->StopWithMessage(false, fmt::format("Pull falhou para {} — imagem nao encontrada no registry", stack));
    current = std::make_unique<ui::Spinner>(
        fmt::format("Construindo imagens localmente para {} (isso pode demorar)...", stack), ctx.terminal);
    current->Start();
  };
  mgr->SetPresentImages(service::Manager::PresentImages::Refresh);
  auto built = mgr->PullOrBuild(onBuild, false, names);
  current->Stop(built.has_value());
  current.reset();
  if (!built) return undo(built.error());

  if (auto st = phase(ctx, "Parando servicos...", [&] { return mgr->Stop(names); }); !st) return st;
  if (auto st = phase(ctx, "Iniciando servicos com novas imagens...", [&] { return mgr->Start(&*built, names); });
      !st) {
    return st;
  }
  ctx.terminal.Write("\n\033[32mUpgrade concluido!\033[0m\n");
  return {};
}

}  // namespace qor::cmd
