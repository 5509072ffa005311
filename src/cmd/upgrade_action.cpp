// upgrade: new images for installed stacks.

#include <memory>

#include "base/files.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"
#include "service/registry.hpp"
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

}  // namespace

Status runUpgrade(Context& ctx, const Args& args, const std::string& version) {
  const std::string path = ctx.config_path;
  auto cfg = config::Load(path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "carregando config: "));

  if (!version.empty()) {
    cfg->Platform.ImageTag = version;
    if (auto st = config::Save(*cfg, path); !st) return Fail(Wrapf(st.error(), "salvando config: "));
    ctx.terminal.Print("Tag atualizada para: {}\n", version);
  }

  auto mgr = service::NewManager(*cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  std::vector<service::StackDefinition> stacks;
  if (!args.empty()) {
    if (!service::FindStack(args[0])) return Fail(Errorf("stack desconhecida: {}", args[0]));
    stacks = service::ResolveStacks({args[0]});
  } else {
    stacks = service::AllStacks();
  }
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

  if (auto st = phase(ctx, "Regenerando Docker Compose files...", [&] { return mgr->GenerateComposeFiles(installed); });
      !st) {
    return st;
  }

  const auto names = stackDefsToNames(installed);
  auto current = std::make_unique<ui::Spinner>("Baixando novas imagens...", ctx.terminal);
  current->Start();
  auto onBuild = [&current, &ctx](const std::string& stack) {
    current->StopWithMessage(false, fmt::format("Pull falhou para {} — imagem nao encontrada no registry", stack));
    current = std::make_unique<ui::Spinner>(
        fmt::format("Construindo imagens localmente para {} (isso pode demorar)...", stack), ctx.terminal);
    current->Start();
  };
  auto built = mgr->PullOrBuild(onBuild, false, names);
  current->Stop(built.has_value());
  current.reset();
  if (!built) return Fail(built.error());

  if (auto st = phase(ctx, "Parando servicos...", [&] { return mgr->Stop(names); }); !st) return st;
  if (auto st = phase(ctx, "Iniciando servicos com novas imagens...", [&] { return mgr->Start(&*built, names); }); !st) {
    return st;
  }
  ctx.terminal.Write("\n\033[32mUpgrade concluido!\033[0m\n");
  return {};
}

}  // namespace qor::cmd
