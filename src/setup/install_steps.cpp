#include "setup/install_steps.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "setup/envfile.hpp"
#include "setup/tenant.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"

namespace qor::setup {

namespace {

constexpr std::chrono::seconds kAPIReadyLimit{180};

// One .env line: a text written as it is, or an integer in decimal.
using EnvValue = std::variant<std::string, int64_t>;
using EnvVars = std::vector<std::pair<const char*, EnvValue>>;

EnvVars envVars(const config::Config& c, const std::string& stack) {
  const auto& s = c.Services;
  if (stack == "manager") {
    return {
        {"TENANT_SLUG", c.Tenant.Slug},
        {"TENANT_ADMIN_USER", c.Tenant.AdminUser},
        {"TENANT_ADMIN_PASSWORD", c.Tenant.AdminPassword},
        {"IMAGE_TAG", c.Platform.ImageTag},
        {"VULNDB_API_URL", c.Platform.VulnDBAPIURL},
        {"BALANCER_URL", c.Manager.BalancerURL},
        {"NODE_URL", c.Manager.NodeURL},
        {"THREADS", c.Manager.Threads},
        {"HTTP_PORT", c.Manager.HTTPPort},
        {"HTTPS_PORT", c.Manager.HTTPSPort},
        {"CRYPT_KEY", c.Crypt.Key},
        {"DB_HOST", s.ManagerDB.Host},
        {"DB_PORT", s.ManagerDB.Port},
        {"DB_NAME", s.ManagerDB.Name},
        {"DB_USER", s.ManagerDB.User},
        {"DB_PASSWORD", s.ManagerDB.Password},
        {"REDIS_HOST", s.ManagerRedis.Host},
        {"REDIS_PORT", s.ManagerRedis.Port},
        {"REDIS_PASSWORD", s.ManagerRedis.Password},
        {"MINIO_ENDPOINT", s.ManagerMinio.Endpoint},
        {"MINIO_ACCESS_KEY", s.ManagerMinio.AccessKey},
        {"MINIO_SECRET_KEY", s.ManagerMinio.SecretKey},
        {"MINIO_BUCKET", s.ManagerMinio.Bucket},
        {"MINIO_REGION", s.ManagerMinio.Region},
    };
  }
  if (stack == "worker") {
    return {
        {"TENANT_SLUG", c.Tenant.Slug},
        {"IMAGE_TAG", c.Platform.ImageTag},
        {"CONSOLE_URL", c.Worker.ConsoleURL},
        {"CONSOLE_UUID_SERVER", c.Worker.ConsoleUUIDServer},
        {"WORK_THREADS", c.Worker.WorkThreads},
        {"SELF_THREADS", c.Worker.SelfThreads},
        {"CRYPT_KEY", c.Crypt.Key},
        {"DB_HOST", s.WorkerDB.Host},
        {"DB_PORT", s.WorkerDB.Port},
        {"DB_NAME", s.WorkerDB.Name},
        {"DB_USER", s.WorkerDB.User},
        {"DB_PASSWORD", s.WorkerDB.Password},
        {"REDIS_HOST", s.WorkerRedis.Host},
        {"REDIS_PORT", s.WorkerRedis.Port},
        {"REDIS_PASSWORD", s.WorkerRedis.Password},
    };
  }
  if (stack == "alert-report") {
    return {
        {"IMAGE_TAG", c.Platform.ImageTag}, {"THREADS", c.AlertReport.Threads},
        {"CRYPT_KEY", c.Crypt.Key},         {"REDIS_HOST", s.AlertRedis.Host},
        {"REDIS_PORT", s.AlertRedis.Port},  {"REDIS_PASSWORD", s.AlertRedis.Password},
    };
  }
  // The standalone stacks serve the Manager, so they take its records.
  if (stack == "database") {
    return {
        {"DB_NAME", s.ManagerDB.Name},
        {"DB_USER", s.ManagerDB.User},
        {"DB_PASSWORD", s.ManagerDB.Password},
        {"REDIS_PASSWORD", s.ManagerRedis.Password},
    };
  }
  if (stack == "s3") {
    return {
        {"MINIO_ACCESS_KEY", s.ManagerMinio.AccessKey},
        {"MINIO_SECRET_KEY", s.ManagerMinio.SecretKey},
        {"MINIO_BUCKET", s.ManagerMinio.Bucket},
        {"MINIO_REGION", s.ManagerMinio.Region},
    };
  }
  return {};
}

void printManualCommand(base::Terminal& term, const std::string& slug) {
  term.Print("    {}\n", ManualTenantCommand(slug));
}

}  // namespace

Result<std::string> generateEnvContent(const config::Config& cfg, const ServiceDir& row) {
  std::string out = fmt::format(
      "# Configuracao gerada pelo qorctl\n# Servico: {}\n# Nao edite manualmente — use 'qorctl config'\n\n", row.Name);
  const EnvVars vars = envVars(cfg, row.StackName);
  if (vars.empty()) {
    out += "# Servico desconhecido\n";
    return out;
  }
  for (const auto& [name, value] : vars) {
    const auto* text = std::get_if<std::string>(&value);
    auto line = EnvLine(name, text != nullptr ? *text : std::to_string(std::get<int64_t>(value)));
    if (!line) return Fail(Wrapf(line.error(), ".env de {}: ", row.Name));
    out += *line;
  }
  return out;
}

Status stepCreateDirectories(base::Context& ctx, const std::vector<ServiceDir>& rows, const std::string& base) {
  base::Terminal& term = ctx.terminal;
  term.Write("\n--- Preparando Diretorios ---\n\n");
  ui::Spinner sp("Criando estrutura de diretorios...", term);
  sp.Start();
  if (auto st = EnsureServiceDirs(rows, base, ctx.logger); !st) {
    sp.Stop(false);
    return Fail(Wrapf(st.error(), "criando diretorios: "));
  }
  sp.Stop(true);
  for (const ServiceDir& row : rows) {
    term.Print("  {} {} → {} (permissoes: 0700)\n", term.DoneMark(), row.Name, row.ConfigDir);
  }
  return {};
}

Result<EnvPolicy> ParseEnvPolicy(const std::string& word) {
  if (word == "keep") return EnvPolicy::Keep;
  if (word == "overwrite") return EnvPolicy::Overwrite;
  if (word == "backup") return EnvPolicy::Backup;
  return Fail(Errorf("valor invalido para --env: '{}' (use keep, overwrite ou backup)", word));
}

Result<std::vector<ServiceDir>> stepHandleEnvFiles(base::Context& ctx, const std::vector<ServiceDir>& rows,
                                                   EnvPolicy policy) {
  base::Terminal& term = ctx.terminal;
  term.Write("\n--- Verificando Configuracoes Existentes ---\n\n");
  static const std::vector<std::string> kChoices = {
      "Sobrescrever (apagar a configuracao atual e criar nova)",
      "Fazer Backup e Criar Novo (renomear atual para .env.backup.<data>)",
      "Manter e Abortar (pular este servico)",
  };
  std::vector<ServiceDir> kept;
  for (const ServiceDir& row : rows) {
    if (!EnvFileExists(row)) {
      term.Print("  {}: .env nao encontrado → sera criado\n", row.Name);
      kept.push_back(row);
      continue;
    }
    term.Print("\n  {} {}: arquivo de configuracao ja existe\n", term.WarnMark(), row.Name);
    term.Print("    Caminho: {}\n", EnvFilePath(row));
    term.Print("    Status:  {}\n\n", EnvFileStatus(row));
    Result<size_t> choice = policy == EnvPolicy::Overwrite ? 0u : policy == EnvPolicy::Backup ? 1u : 2u;
    if (policy == EnvPolicy::Ask) {
      choice = ui::PromptSelect(term, fmt::format("[{}] O que deseja fazer com a configuracao existente?", row.Name),
                                kChoices);
    }
    if (!choice) return Fail(Wrapf(choice.error(), "escolhendo acao para {}: ", row.Name));
    switch (*choice) {
      case 0:
        term.Print("  → Configuracao de {} sera sobrescrita.\n", row.Name);
        kept.push_back(row);
        break;
      case 1: {
        auto backup = BackupEnvFile(row, ctx.clock, ctx.logger);
        if (!backup) return Fail(Wrapf(backup.error(), "backup do .env de {}: ", row.Name));
        term.Print("  {} Backup salvo: {}\n", term.DoneMark(), *backup);
        term.Print("  → Nova configuracao sera criada para {}.\n", row.Name);
        kept.push_back(row);
        break;
      }
      default: term.Print("  → {} mantido sem alteracoes. Pulando.\n", row.Name); break;
    }
  }
  return kept;
}

Status stepTenantSetup(base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& stacks) {
  if (std::find(stacks.begin(), stacks.end(), "manager") == stacks.end()) return {};
  const std::string& slug = cfg.Tenant.Slug;
  if (slug.empty()) return {};

  base::Terminal& term = ctx.terminal;
  term.Write("\n--- Configuracao do Tenant no Banco de Dados ---\n\n");

  ui::Spinner wait(fmt::format("Aguardando container {} ficar pronto...", kAPIContainer), term);
  wait.Start();
  if (auto st = WaitForContainer(ctx.runner, ctx.clock, kAPIContainer, kAPIReadyLimit); !st) {
    wait.Stop(false);
    term.Write("\n  " + term.WarnMark() + " Container nao ficou pronto a tempo.\n");
    term.Write("  Voce pode executar o setup do tenant manualmente depois com:\n");
    printManualCommand(term, slug);
    return {};
  }
  wait.Stop(true);

  ui::Spinner prov(fmt::format("Provisionando tenant '{}' no banco de dados...", slug), term);
  prov.Start();
  std::vector<TenantSetupResult> results;
  auto st = RunTenantSetup(ctx.runner, ctx.logger, slug, cfg.Tenant.AdminUser, cfg.Tenant.AdminPassword, results);
  if (!st) {
    prov.Stop(false);
    term.Write("\n");
    for (const auto& r : results) {
      if (r.Success) {
        term.Print("  {} {}\n", term.DoneMark(), r.Step);
      } else {
        term.Print("  {} {}\n", term.FailMark(), r.Step);
        if (!r.Output.empty()) term.Print("    Output: {}\n", r.Output);
      }
    }
    term.Write("\n  " + term.WarnMark() + " O setup do tenant falhou. Verifique os logs acima.\n");
    term.Write("  Os servicos estao rodando. Voce pode tentar novamente manualmente:\n");
    printManualCommand(term, slug);
    return {};
  }
  prov.Stop(true);
  for (const auto& r : results) term.Print("  {} {}\n", term.DoneMark(), r.Step);
  return {};
}

}  // namespace qor::setup
