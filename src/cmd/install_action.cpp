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

// Component words in menu order, with their menu entries.
const std::vector<std::pair<std::string, std::string>> kComponents = {
    {"full", "Full Stack (Manager + Worker + Alert-Report)"},
    {"manager", "Manager (API + Task + Balancer + Frontend)"},
    {"worker-agent", "Worker Agent"},
    {"alert-report", "Alert-Report"},
    {"database", "Database (PostgreSQL + Redis standalone)"},
    {"s3", "S3 Storage (MinIO standalone)"},
};

base::Terminal& term() { return base::DefaultTerminal(); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs `op` inside a spinner stopped as succeeded or failed by its outcome.
Status withSpinner(const std::string& message, const std::function<Status()>& op) {
  ui::Spinner sp(message);
  sp.Start();
  Status st = op();
  sp.Stop(st.has_value());
  return st;
}

Result<std::vector<ServiceDir>> resolveInstallArg(const std::string& word) {
  static const std::vector<std::string> kAccepted = {"full",         "manager",  "worker-agent", "worker", "alert-report",
                                                     "database",     "db",       "s3",           "minio"};
  if (!contains(kAccepted, word)) {
    return Fail(Errorf(
        "componente desconhecido: '{}'\nComponentes disponiveis: full, manager, worker-agent, alert-report, database, s3",
        word));
  }
  const auto all = setup::AllServiceDirs();
  if (word == "full") {
    std::vector<ServiceDir> rows;
    term().Write("\033[34mInstalacao Full Stack.\033[0m Componentes:\n");
    for (const auto& row : all) {
      if (row.StackName == "database" || row.StackName == "s3") continue;
      term().Print("  • {}  →  {}\n", row.Name, row.BasePath);
      rows.push_back(row);
    }
    return rows;
  }
  std::string key = word;
  if (key == "minio") key = "s3";
  if (key == "worker") key = "worker-agent";
  if (key == "db") key = "database";
  for (const auto& row : all) {
    if (row.Key == key || row.StackName == key) {
      term().Print("\033[34mComponente selecionado:\033[0m {}\n", row.Name);
      return std::vector<ServiceDir>{row};
    }
  }
  return Fail(Errorf("componente desconhecido: '{}'", word));  // every accepted word has a row
}

Result<std::vector<ServiceDir>> stepChooseMode() {
  term().Write("--- Modo de Instalacao ---\n\n");
  std::vector<std::string> entries;
  for (const auto& c : kComponents) entries.push_back(c.second);
  auto choice = ui::PromptSelect("Qual componente deseja instalar?", entries);
  if (!choice) return Fail(Wrapf(choice.error(), "selecionando componente: "));
  return resolveInstallArg(kComponents.at(*choice).first);
}

void onPullFailure(const std::string& stack) {
  term().Print("\n\033[31m✗\033[0m Pull falhou para {} — imagem nao encontrada no registry\n", stack);
  term().Print("  Construindo imagens localmente para {} (isso pode demorar)...\n\n", stack);
}

void printBanner() {
  term().Write(
      "\n"
      "\033[34m╔══════════════════════════════════════════════════╗\n"
      "║        QOR — Assistente de Instalacao            ║\n"
      "╚══════════════════════════════════════════════════╝\033[0m\n"
      "\n");
}

void printSummary(const config::Config& cfg, const std::vector<ServiceDir>& services, bool full) {
  term().Write(
      "\n"
      "\033[32m╔══════════════════════════════════════════════════╗\n"
      "║         Instalacao concluida com sucesso!        ║\n"
      "╚══════════════════════════════════════════════════╝\033[0m\n"
      "\n");
  term().Write("Servicos configurados:\n");
  for (const auto& row : services) {
    term().Print("  \033[32m✓\033[0m {}  →  {}\n", row.Name, setup::EnvFilePath(row));
  }
  if (!cfg.Tenant.Slug.empty()) {
    term().Write("\n");
    term().Print("Tenant: \033[34m{}\033[0m\n", cfg.Tenant.Slug);
    term().Print("Admin:  {} (senha definida durante a instalacao)\n", cfg.Tenant.AdminUser);
  }
  if (full) {
    term().Write("\n");
    term().Write("  \033[33m⚠\033[0m Worker registrado com status 'Pendente'.\n");
    term().Write("    Acesse o manager para aceitar o worker:\n");
    term().Print("    {}/console → Configuracoes → Workers\n", cfg.Manager.BalancerURL);
  }
  term().Write(
      "\n"
      "Comandos uteis:\n"
      "  qorctl status     — Ver estado dos servicos\n"
      "  qorctl logs <stack> — Ver logs de uma stack\n"
      "  qorctl stop       — Parar todos os servicos\n"
      "\n");
}

// Manager, worker and alert-report one after the other, each waited on, with
// the tenant provisioned once the manager is up.
Status startFull(service::Manager& mgr, const service::BuiltSet& built, config::Config& cfg,
                 const std::vector<std::string>& stacks, const std::string& configPath) {
  if (auto st = withSpinner("Iniciando stack manager...", [&] { return mgr.Start(&built, {"manager"}); }); !st) {
    return st;
  }
  if (auto st = withSpinner("Aguardando manager ficar healthy...",
                            [&] { return mgr.WaitHealthy("manager", kManagerHealthLimit); });
      !st) {
    return Fail(Wrapf(st.error(), "manager nao ficou healthy: "));
  }
  if (auto st = withSpinner("Inicializando dados default de todos os tenants...",
                            [] { return setup::InitializeAllTenants(); });
      !st) {
    term().Print("\n  \033[33m⚠\033[0m {}\n", st.error().message());
  }

  (void)setup::stepTenantSetup(cfg, stacks);

  if (!cfg.Tenant.Slug.empty()) {
    ui::Spinner sp("Obtendo UUID do servidor manager...");
    sp.Start();
    auto uuid = setup::FetchUUIDServer(cfg.Tenant.Slug);
    if (!uuid) {
      sp.Stop(false);
      term().Print("\n  \033[33m⚠\033[0m Nao foi possivel obter UUID do servidor: {}\n", uuid.error().message());
      term().Write("  O worker pode nao conseguir registrar automaticamente.\n");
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
      term().Print("  UUID Server: {}\n", *uuid);
    }
  }

  if (auto st = withSpinner("Iniciando stack worker...", [&] { return mgr.Start(&built, {"worker"}); }); !st) {
    return st;
  }
  if (auto st = withSpinner("Aguardando worker ficar healthy...",
                            [&] { return mgr.WaitHealthy("worker", kWorkerHealthLimit); });
      !st) {
    return Fail(Wrapf(st.error(), "worker nao ficou healthy: "));
  }
  if (auto st = withSpinner("Iniciando stack alert-report...", [&] { return mgr.Start(&built, {"alert-report"}); });
      !st) {
    return st;
  }
  if (auto st = withSpinner("Aguardando alert-report ficar healthy...",
                            [&] { return mgr.WaitHealthy("alert-report", kAlertHealthLimit); });
      !st) {
    term().Write(
        "\n  \033[33m⚠\033[0m alert-report nao ficou healthy a tempo, mas os demais servicos estao funcionando.\n");
  }
  return {};
}

}  // namespace

Status runInstall(const Args& args) {
  printBanner();

  auto rows = args.empty() ? stepChooseMode() : resolveInstallArg(args[0]);
  if (!rows) return Fail(rows.error());

  if (auto st = setup::stepCreateDirectories(*rows); !st) return st;
  auto kept = setup::stepHandleEnvFiles(*rows);
  if (!kept) return Fail(kept.error());
  const std::vector<ServiceDir> services = std::move(*kept);
  if (services.empty()) {
    term().Write("\n\033[33mNenhum servico para configurar. Instalacao encerrada.\033[0m\n");
    return {};
  }

  std::vector<std::string> stacks;
  for (const auto& row : services) stacks.push_back(row.StackName);
  const bool full = services.size() == 3;

  const std::string configPath = Globals().config_path;
  config::Config cfg = config::NewDefault();
  if (base::PathExists(configPath)) {
    auto loaded = config::Load(configPath);
    if (loaded) {
      cfg = std::move(*loaded);
    } else {
      log::Warn("config existente com erro, iniciando novo", {{"error", loaded.error()}});
    }
  }

  wizard::Wizard wiz(&cfg);
  if (full) {
    if (auto res = wiz.RunFull(); !res) return Fail(res.error());
  } else {
    for (const auto& stack : stacks) {
      if (auto res = wiz.RunForStack(stack); !res) return Fail(res.error());
    }
  }

  if (auto st = withSpinner("Salvando configuracao central...", [&] { return config::Save(cfg, configPath); }); !st) {
    return Fail(Wrapf(st.error(), "salvando config: "));
  }

  for (const auto& row : services) {
    const std::string content = setup::generateEnvContent(cfg, row);
    ui::Spinner sp(fmt::format("Gerando .env para {}...", row.Name));
    sp.Start();
    if (auto st = setup::WriteEnvFile(content, row); !st) {
      sp.Stop(false);
      return Fail(Wrapf(st.error(), "escrevendo .env para {}: ", row.Name));
    }
    sp.StopWithMessage(true, ".env gerado: " + setup::EnvFilePath(row));
  }

  std::vector<service::StackDefinition> defs;
  for (const auto& name : stacks) {
    if (auto row = service::FindStack(name)) defs.push_back(*row);
  }
  auto mgr = service::NewManager(cfg);
  if (!mgr) return Fail(mgr.error());

  if (auto st = withSpinner("Gerando Docker Compose files...", [&] { return mgr->GenerateComposeFiles(defs); }); !st) {
    return st;
  }
  if (auto st = withSpinner("Gerando configuracao do Traefik...", [&] { return mgr->GenerateTraefikConfig(defs); });
      !st) {
    return st;
  }
  if (auto st = withSpinner("Instalando units systemd...", [&] { return mgr->InstallSystemdUnits(defs); }); !st) {
    return st;
  }

  if (contains(stacks, "manager")) {
    const std::string composeDir = config::DefaultPaths().Config;
    if (auto st = withSpinner("Configurando qor-management-runner (queue dir + timer)...",
                              [&] { return runner::Install(composeDir); });
        !st) {
      return Fail(Wrapf(st.error(), "instalando management-runner: "));
    }
  }

  term().Print("  \033[32m✓\033[0m Registry publico ({}) — sem autenticacao necessaria\n",
               compose::kImageRegistryHost);
  term().Write("\n");
  term().Write("\033[1;36m── Baixando imagens Docker ──\033[0m\n");
  term().Write("Aguarde enquanto as imagens sao baixadas. Isso pode levar alguns minutos.\n");
  term().Write("\n");

  std::vector<std::string> defNames;
  for (const auto& d : defs) defNames.push_back(d.Stack);
  auto built = mgr->PullOrBuild(onPullFailure, true, defNames);
  if (!built) return Fail(built.error());

  term().Write("\n\033[32m✓\033[0m Imagens baixadas com sucesso\n");

  if (full) {
    if (auto st = startFull(*mgr, *built, cfg, stacks, configPath); !st) return st;
  } else {
    if (auto st = withSpinner("Iniciando servicos...", [&] { return mgr->Start(&*built, defNames); }); !st) {
      return st;
    }
    (void)setup::stepTenantSetup(cfg, stacks);
  }

  printSummary(cfg, services, full);
  return {};
}

}  // namespace qor::cmd
