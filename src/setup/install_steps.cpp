/*
 * Carries out the install stages that talk to the operator about directories, .env files and the
 * tenant, and renders the .env text the deployment needs. Directories come first, since the new
 * .env files go into them; the rows returned by the .env stage are the ones the rest of the
 * install configures. Tenant provisioning needs the API container, so it must follow the start of
 * the stack that holds it. The earlier stages return their errors to the caller, while the tenant
 * stage prints a manual command and reports success.
 */
#include "setup/install_steps.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "setup/envfile.hpp"
#include "setup/tenant.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"

namespace qor::setup {

namespace {

// Upper limit of the wait in stepTenantSetup. Running past it leads to the manual command, not to
// a failed install.
constexpr std::chrono::seconds kAPIReadyLimit{180};

// The value of one configuration key as an .env line holds it: a text as it
// is, an integer in decimal.
Result<std::string> envValue(const config::Config& c, std::string_view name) {
  // The names come from the stack catalogue, so a key the configuration does not know is an error
  // here, before the pointer is used.
  const config::Key* key = config::FindKey(name);
  if (key == nullptr) return Fail(Errorf("chave de configuracao desconhecida: {}", name));
  if (key->kind == config::KeyKind::Integer) return std::to_string(key->Number(c));
  return key->Text(c);
}

void printManualCommand(base::Terminal& term, const std::string& slug) {
  term.Print("    {}\n", ManualTenantCommand(slug));
}

}  // namespace

// Lines follow the catalogue's order, which keeps the text the same for the same configuration; a
// comparison with the disk then shows real changes only. An entry named PORT whose integer key
// holds 8443 becomes "PORT=8443". The first bad key or value discards the whole text, so no
// partial file can result.
Result<std::string> generateEnvContent(const config::Config& cfg, const ServiceDir& row) {
  std::string out = fmt::format(
      "# Configuracao gerada pelo qorctl\n# Servico: {}\n# Nao edite manualmente — use 'qorctl config'\n\n", row.Name);
  const base::StackEntry* stack = base::Stacks().Find(row.StackName);
  // A stack without variables is not an error: the text is the header and one comment line, which
  // ReadEnv reads as no variables.
  if (stack == nullptr || stack->Env.empty()) {
    out += "# Servico desconhecido\n";
    return out;
  }
  for (const base::EnvEntry& var : stack->Env) {
    auto value = envValue(cfg, var.Key);
    if (!value) return Fail(Wrapf(value.error(), ".env de {}: ", row.Name));
    auto line = EnvLine(var.Name, *value);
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

// The match is exact and case-sensitive, and no word gives Ask.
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
  // Index into kChoices. The order of that list, the indexes chosen from the policy and the cases
  // of the switch must change together.
  constexpr size_t kKeepChoice = 2;
  // Despite its name, this holds the rows to configure; a row whose existing file is kept is left
  // out of it.
  std::vector<ServiceDir> kept;
  for (const ServiceDir& row : rows) {
    // With no file there is nothing to decide, so the row goes in whatever the policy.
    if (!EnvFileExists(row)) {
      term.Print("  {}: .env nao encontrado → sera criado\n", row.Name);
      kept.push_back(row);
      continue;
    }
    term.Print("\n  {} {}: arquivo de configuracao ja existe\n", term.WarnMark(), row.Name);
    term.Print("    Caminho: {}\n", EnvFilePath(row));
    term.Print("    Status:  {}\n\n", EnvFileStatus(row));
    // Overwrite gives 0, Backup 1 and Keep 2. Ask also starts at 2, but the prompt below replaces
    // it.
    Result<size_t> choice = policy == EnvPolicy::Overwrite ? 0u : policy == EnvPolicy::Backup ? 1u : kKeepChoice;
    if (policy == EnvPolicy::Ask) {
      // Enter keeps what is installed, as --yes does: replacing it is a choice.
      choice = ui::PromptSelect(term, fmt::format("[{}] O que deseja fazer com a configuracao existente?", row.Name),
                                kChoices, kKeepChoice);
    }
    if (!choice) return Fail(Wrapf(choice.error(), "escolhendo acao para {}: ", row.Name));
    switch (*choice) {
      // The old file is not touched here; it stays in place until the deployment plan is written.
      case 0:
        term.Print("  → Configuracao de {} sera sobrescrita.\n", row.Name);
        kept.push_back(row);
        break;
      case 1: {
        // The move happens at once, row by row, so an error at a later row leaves the earlier
        // files already renamed.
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

// Each path returns success, because the services run without the tenant and the operator can
// provision it later by hand. A caller therefore cannot learn from the status whether the tenant
// exists.
Status stepTenantSetup(base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& stacks) {
  // The tenant lives in the API of the stack that holds the tenants.
  const bool host = std::any_of(stacks.begin(), stacks.end(), [](const std::string& s) {
    // A name the catalogue does not know counts as a stack without tenants.
    const auto* e = base::Stacks().Find(s);
    return e != nullptr && e->HostsTenants;
  });
  if (!host) return {};
  const std::string& slug = cfg.Tenant.Slug;
  if (slug.empty()) return {};

  base::Terminal& term = ctx.terminal;
  term.Write("\n--- Configuracao do Tenant no Banco de Dados ---\n\n");

  ui::Spinner wait(fmt::format("Aguardando container {} ficar pronto...", kAPIContainer), term);
  wait.Start();
  if (auto st = WaitForContainer(ctx.runner, ctx.clock, kAPIContainer, kAPIReadyLimit); !st) {
    wait.Stop(false);
    // Logged as well as printed, since printed lines are dropped in a quiet run.
    ctx.logger.Warn("container nao ficou pronto a tempo; setup do tenant nao feito",
                    {{"container", kAPIContainer}, {"tenant", slug}, {"error", st.error()}});
    term.Write("\n  " + term.WarnMark() + " Container nao ficou pronto a tempo.\n");
    term.Write("  Voce pode executar o setup do tenant manualmente depois com:\n");
    printManualCommand(term, slug);
    return {};
  }
  wait.Stop(true);

  ui::Spinner prov(fmt::format("Provisionando tenant '{}' no banco de dados...", slug), term);
  prov.Start();
  // Filled by RunTenantSetup through a reference and read after a failure too, so the operator
  // sees which steps were done and which one failed, with its output.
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
