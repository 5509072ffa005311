// install [componente]: from a bare host to a running component, or to the
// whole platform, in one interactive run.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "cmd/actions.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "runner/runner.hpp"
#include "service/manager.hpp"
#include "service/registry.hpp"
#include "setup/directories.hpp"
#include "setup/envfile.hpp"
#include "setup/install_steps.hpp"
#include "setup/tenant.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"
#include "wizard/wizard.hpp"

namespace qor::cmd {

namespace {

using setup::ServiceDir;

constexpr auto kManagerHealthLimit = std::chrono::seconds(300);
constexpr auto kWorkerHealthLimit = std::chrono::seconds(300);
constexpr auto kAlertHealthLimit = std::chrono::seconds(180);

constexpr std::string_view kFullWord = "full";

// Component words in menu order, with their menu entries.
std::vector<std::pair<std::string, std::string>> components() {
  std::vector<std::pair<std::string, std::string>> out = {
      {std::string(kFullWord), "Full Stack (Manager + Worker + Alert-Report)"}};
  for (const auto* e : base::Stacks().OperatorOrder()) out.emplace_back(e->ServiceKey, e->InstallLabel);
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs `op` inside a spinner stopped as succeeded or failed by its outcome.
Status withSpinner(Context& ctx, const std::string& message, const std::function<Status()>& op) {
  ui::Spinner sp(message, ctx.terminal);
  sp.Start();
  Status st = op();
  sp.Stop(st.has_value());
  return st;
}

Result<std::vector<ServiceDir>> resolveInstallArg(Context& ctx, const std::string& word) {
  const base::StackEntry* entry = word == kFullWord ? nullptr : base::Stacks().FindWord(word);
  if (word != kFullWord && entry == nullptr) {
    return Fail(Errorf("componente desconhecido: '{}'\nComponentes disponiveis: {}, {}", word, kFullWord,
                       base::Join(base::Stacks().ServiceKeys(), ", ")));
  }
  const auto all = setup::ServiceDirsUnder(ctx.paths.Zolt);
  if (entry == nullptr) {
    std::vector<ServiceDir> rows;
    ctx.terminal.Write("\033[34mInstalacao Full Stack.\033[0m Componentes:\n");
    for (const auto& row : all) {
      const auto* e = base::Stacks().Find(row.StackName);
      if (e == nullptr || !e->PartOfFull) continue;
      ctx.terminal.Print("  • {}  →  {}\n", row.Name, row.BasePath);
      rows.push_back(row);
    }
    return rows;
  }
  for (const auto& row : all) {
    if (row.StackName == entry->Stack) {
      ctx.terminal.Print("\033[34mComponente selecionado:\033[0m {}\n", row.Name);
      return std::vector<ServiceDir>{row};
    }
  }
  return Fail(Errorf("componente desconhecido: '{}'", word));  // every accepted word has a row
}

Result<std::vector<ServiceDir>> stepChooseMode(Context& ctx) {
  ctx.terminal.Write("--- Modo de Instalacao ---\n\n");
  std::vector<std::string> entries;
  const auto menu = components();
  for (const auto& c : menu) entries.push_back(c.second);
  auto choice = ui::PromptSelect(ctx.terminal, "Qual componente deseja instalar?", entries);
  if (!choice) return Fail(Wrapf(choice.error(), "selecionando componente: "));
  return resolveInstallArg(ctx, menu.at(*choice).first);
}

void onPullFailure(Context& ctx, const std::string& stack) {
  ctx.terminal.Print("\n\033[31m✗\033[0m Pull falhou para {} — imagem nao encontrada no registry\n", stack);
  ctx.terminal.Print("  Construindo imagens localmente para {} (isso pode demorar)...\n\n", stack);
}

void printBanner(Context& ctx) {
  ctx.terminal.Write(
      "\n"
      "\033[34m╔══════════════════════════════════════════════════╗\n"
      "║        QOR — Assistente de Instalacao            ║\n"
      "╚══════════════════════════════════════════════════╝\033[0m\n"
      "\n");
}

void printSummary(Context& ctx, const config::Config& cfg, const std::vector<ServiceDir>& services, bool full) {
  ctx.terminal.Write(
      "\n"
      "\033[32m╔══════════════════════════════════════════════════╗\n"
      "║         Instalacao concluida com sucesso!        ║\n"
      "╚══════════════════════════════════════════════════╝\033[0m\n"
      "\n");
  ctx.terminal.Write("Servicos configurados:\n");
  for (const auto& row : services) {
    ctx.terminal.Print("  \033[32m✓\033[0m {}  →  {}\n", row.Name, setup::EnvFilePath(row));
  }
  if (!cfg.Tenant.Slug.empty()) {
    ctx.terminal.Write("\n");
    ctx.terminal.Print("Tenant: \033[34m{}\033[0m\n", cfg.Tenant.Slug);
    ctx.terminal.Print("Admin:  {} (senha definida durante a instalacao)\n", cfg.Tenant.AdminUser);
  }
  if (full) {
    ctx.terminal.Write("\n");
    ctx.terminal.Write("  \033[33m⚠\033[0m Worker registrado com status 'Pendente'.\n");
    ctx.terminal.Write("    Acesse o manager para aceitar o worker:\n");
    ctx.terminal.Print("    {}/console → Configuracoes → Workers\n", cfg.Manager.BalancerURL);
  }
  ctx.terminal.Write(
      "\n"
      "Comandos uteis:\n"
      "  qorctl status     — Ver estado dos servicos\n"
      "  qorctl logs <stack> — Ver logs de uma stack\n"
      "  qorctl stop       — Parar todos os servicos\n"
      "\n");
}

// Manager, worker and alert-report one after the other, each waited on, with
// the tenant provisioned once the manager is up.
Status startFull(Context& ctx, service::Manager& mgr, const service::BuiltSet& built, config::Config& cfg,
                 const std::vector<std::string>& stacks, const std::string& configPath) {
  if (auto st = withSpinner(ctx, "Iniciando stack manager...", [&] { return mgr.Start(&built, {"manager"}); }); !st) {
    return st;
  }
  if (auto st = withSpinner(ctx, "Aguardando manager ficar healthy...",
                            [&] { return mgr.WaitHealthy("manager", kManagerHealthLimit); });
      !st) {
    return Fail(Wrapf(st.error(), "manager nao ficou healthy: "));
  }
  if (auto st = withSpinner(ctx, "Inicializando dados default de todos os tenants...",
                            [&] { return setup::InitializeAllTenants(ctx.runner); });
      !st) {
    ctx.terminal.Print("\n  \033[33m⚠\033[0m {}\n", st.error().message());
  }

  (void)setup::stepTenantSetup(ctx, cfg, stacks);

  if (!cfg.Tenant.Slug.empty()) {
    ui::Spinner sp("Obtendo UUID do servidor manager...", ctx.terminal);
    sp.Start();
    auto uuid = setup::FetchUUIDServer(ctx.runner, cfg.Tenant.Slug);
    if (!uuid) {
      sp.Stop(false);
      ctx.terminal.Print("\n  \033[33m⚠\033[0m Nao foi possivel obter UUID do servidor: {}\n", uuid.error().message());
      ctx.terminal.Write("  O worker pode nao conseguir registrar automaticamente.\n");
    } else {
      sp.Stop(true);
      // The manager renders from this same record, so the worker's Compose
      // file picks the UUID up; its .env keeps the value written earlier.
      cfg.Worker.ConsoleUUIDServer = *uuid;
      if (auto st = config::Save(cfg, configPath); !st) {
        return Fail(Wrapf(st.error(), "salvando config com uuid_server: "));
      }
      std::vector<service::StackDefinition> worker;
      if (auto row = service::FindStack("worker")) worker.push_back(*row);
      if (auto st = mgr.GenerateComposeFiles(worker); !st) {
        return Fail(Wrapf(st.error(), "regenerando compose do worker: "));
      }
      ctx.terminal.Print("  UUID Server: {}\n", *uuid);
    }
  }

  if (auto st = withSpinner(ctx, "Iniciando stack worker...", [&] { return mgr.Start(&built, {"worker"}); }); !st) {
    return st;
  }
  if (auto st = withSpinner(ctx, "Aguardando worker ficar healthy...",
                            [&] { return mgr.WaitHealthy("worker", kWorkerHealthLimit); });
      !st) {
    return Fail(Wrapf(st.error(), "worker nao ficou healthy: "));
  }
  if (auto st = withSpinner(ctx, "Iniciando stack alert-report...", [&] { return mgr.Start(&built, {"alert-report"}); });
      !st) {
    return st;
  }
  if (auto st = withSpinner(ctx, "Aguardando alert-report ficar healthy...",
                            [&] { return mgr.WaitHealthy("alert-report", kAlertHealthLimit); });
      !st) {
    ctx.terminal.Write(
        "\n  \033[33m⚠\033[0m alert-report nao ficou healthy a tempo, mas os demais servicos estao funcionando.\n");
  }
  return {};
}

}  // namespace

Status runInstall(Context& ctx, const Args& args) {
  printBanner(ctx);

  auto rows = args.empty() ? stepChooseMode(ctx) : resolveInstallArg(ctx, args[0]);
  if (!rows) return Fail(rows.error());

  if (auto st = setup::stepCreateDirectories(ctx, *rows, ctx.paths.Zolt); !st) return st;
  auto kept = setup::stepHandleEnvFiles(ctx, *rows);
  if (!kept) return Fail(kept.error());
  const std::vector<ServiceDir> services = std::move(*kept);
  if (services.empty()) {
    ctx.terminal.Write("\n\033[33mNenhum servico para configurar. Instalacao encerrada.\033[0m\n");
    return {};
  }

  std::vector<std::string> stacks;
  for (const auto& row : services) stacks.push_back(row.StackName);
  const bool full = services.size() == 3;

  const std::string configPath = ctx.config_path;
  config::Config cfg = config::NewDefault();
  if (base::PathExists(configPath)) {
    auto loaded = config::Load(configPath);
    if (loaded) {
      cfg = std::move(*loaded);
    } else {
      ctx.logger.Warn("config existente com erro, iniciando novo", {{"error", loaded.error()}});
    }
  }

  wizard::Wizard wiz(ctx.terminal, ctx.logger, &cfg);
  if (full) {
    if (auto res = wiz.RunFull(); !res) return Fail(res.error());
  } else {
    for (const auto& stack : stacks) {
      if (auto res = wiz.RunForStack(stack); !res) return Fail(res.error());
    }
  }

  if (auto st = withSpinner(ctx, "Salvando configuracao central...", [&] { return config::Save(cfg, configPath); }); !st) {
    return Fail(Wrapf(st.error(), "salvando config: "));
  }

  for (const auto& row : services) {
    const std::string content = setup::generateEnvContent(cfg, row);
    ui::Spinner sp(fmt::format("Gerando .env para {}...", row.Name), ctx.terminal);
    sp.Start();
    if (auto st = setup::WriteEnvFile(content, row, ctx.logger); !st) {
      sp.Stop(false);
      return Fail(Wrapf(st.error(), "escrevendo .env para {}: ", row.Name));
    }
    sp.StopWithMessage(true, ".env gerado: " + setup::EnvFilePath(row));
  }

  std::vector<service::StackDefinition> defs;
  for (const auto& name : stacks) {
    if (auto row = service::FindStack(name)) defs.push_back(*row);
  }
  auto mgr = service::NewManager(cfg, service::ManagerOptionsFrom(ctx));
  if (!mgr) return Fail(mgr.error());

  if (auto st = withSpinner(ctx, "Gerando Docker Compose files...", [&] { return mgr->GenerateComposeFiles(defs); }); !st) {
    return st;
  }
  if (auto st = withSpinner(ctx, "Gerando configuracao do Traefik...", [&] { return mgr->GenerateTraefikConfig(defs); });
      !st) {
    return st;
  }
  if (auto st = withSpinner(ctx, "Instalando units systemd...", [&] { return mgr->InstallSystemdUnits(defs); }); !st) {
    return st;
  }

  if (contains(stacks, "manager")) {
    const std::string composeDir = ctx.paths.ConfigDir();
    const runner::Locations where{
        .QueueDir = base::JoinPath(ctx.paths.Qor, "var/management-queue"),
        .ScriptDir = base::JoinPath(ctx.paths.Qor, "scripts"),
        .UnitDir = ctx.paths.SystemdUnits,
    };
    if (auto st = withSpinner(ctx, "Configurando qor-management-runner (queue dir + timer)...",
                              [&] { return runner::Install(ctx.runner, ctx.logger, composeDir, where); });
        !st) {
      return Fail(Wrapf(st.error(), "instalando management-runner: "));
    }
  }

  ctx.terminal.Print("  \033[32m✓\033[0m Registry publico ({}) — sem autenticacao necessaria\n",
               compose::kImageRegistryHost);
  ctx.terminal.Write("\n");
  ctx.terminal.Write("\033[1;36m── Baixando imagens Docker ──\033[0m\n");
  ctx.terminal.Write("Aguarde enquanto as imagens sao baixadas. Isso pode levar alguns minutos.\n");
  ctx.terminal.Write("\n");

  std::vector<std::string> defNames;
  for (const auto& d : defs) defNames.push_back(d.Stack);
  auto built = mgr->PullOrBuild([&ctx](const std::string& stack) { onPullFailure(ctx, stack); }, true, defNames);
  if (!built) return Fail(built.error());

  ctx.terminal.Write("\n\033[32m✓\033[0m Imagens baixadas com sucesso\n");

  if (full) {
    if (auto st = startFull(ctx, *mgr, *built, cfg, stacks, configPath); !st) return st;
  } else {
    if (auto st = withSpinner(ctx, "Iniciando servicos...", [&] { return mgr->Start(&*built, defNames); }); !st) {
      return st;
    }
    (void)setup::stepTenantSetup(ctx, cfg, stacks);
  }

  printSummary(ctx, cfg, services, full);
  return {};
}

}  // namespace qor::cmd
