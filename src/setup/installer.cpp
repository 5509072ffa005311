#include "setup/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "compose/generator.hpp"
#include "config/reader.hpp"
#include "docker/client.hpp"
#include "runner/runner.hpp"
#include "service/swarm_tier.hpp"
#include "service/upgrade_plan.hpp"
#include "setup/apply.hpp"
#include "setup/deployed.hpp"
#include "setup/envfile.hpp"
#include "setup/install_steps.hpp"
#include "setup/tenant.hpp"
#include "setup/unattended.hpp"
#include "setup/waves.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"
#include "wizard/wizard.hpp"

namespace qor::setup {

namespace {

constexpr std::string_view kFullWord = "full";

// Component words in menu order, with their menu entries.
std::vector<std::pair<std::string, std::string>> components() {
  std::vector<std::pair<std::string, std::string>> out = {
      {std::string(kFullWord), "Full Stack (Manager + Worker + Alert-Report)"}};
  for (const auto* e : base::Stacks().OperatorOrder()) out.emplace_back(e->ServiceKey, e->InstallLabel);
  return out;
}

// The server UUID the manager hands out once it is up.
constexpr std::string_view kUUIDServerKey = "worker.console_uuid_server";
constexpr std::string_view kReadAdminPassword = "qorctl config get tenant.admin_password --show-secret";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs `op` inside a spinner stopped as succeeded or failed by its outcome.
Status withSpinner(base::Context& ctx, const std::string& message, const std::function<Status()>& op) {
  ui::Spinner sp(message, ctx.terminal);
  sp.Start();
  Status st = op();
  sp.Stop(st.has_value());
  return st;
}

Result<std::vector<ServiceDir>> resolveInstallArg(base::Context& ctx, const std::string& word) {
  const base::StackEntry* entry = word == kFullWord ? nullptr : base::Stacks().FindWord(word);
  if (word != kFullWord && entry == nullptr) {
    return Fail(Errorf("componente desconhecido: '{}'\nComponentes disponiveis: {}, {}", word, kFullWord,
                       base::Join(base::Stacks().ServiceKeys(), ", ")));
  }
  const auto all = ServiceDirsUnder(ctx.paths.Zolt);
  if (entry == nullptr) {
    std::vector<ServiceDir> rows;
    ctx.terminal.Write(ctx.terminal.Styled(base::Style::Info, "Instalacao Full Stack.") + " Componentes:\n");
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
      ctx.terminal.Print("{} {}\n", ctx.terminal.Styled(base::Style::Info, "Componente selecionado:"), row.Name);
      return std::vector<ServiceDir>{row};
    }
  }
  return Fail(Errorf("componente desconhecido: '{}'", word));  // every accepted word has a row
}

void onPullFailure(base::Context& ctx, const std::string& stack) {
  ctx.terminal.Print("\n{} Pull falhou para {} — imagem nao encontrada no registry\n", ctx.terminal.FailMark(), stack);
  ctx.terminal.Print("  Construindo imagens localmente para {} (isso pode demorar)...\n\n", stack);
}

}  // namespace

std::vector<std::string> InstallPlan::Stacks() const {
  std::vector<std::string> out;
  for (const auto& row : Services) out.push_back(row.StackName);
  return out;
}

Installer::Installer(base::Context& ctx)
    : ctx_(ctx), checks_([&ctx](const config::Config& cfg, const std::string& component) {
        return platform::RunChecks(ctx, cfg, component);
      }) {}

Result<std::vector<ServiceDir>> Installer::chooseRows(const std::optional<std::string>& component, bool& full) {
  std::string word;
  if (component) {
    word = *component;
  } else {
    ctx_.terminal.Write("--- Modo de Instalacao ---\n\n");
    std::vector<std::string> entries;
    const auto menu = components();
    for (const auto& c : menu) entries.push_back(c.second);
    auto choice = ui::PromptSelect(ctx_.terminal, "Qual componente deseja instalar?", entries);
    if (!choice) return Fail(Wrapf(choice.error(), "selecionando componente: "));
    word = menu.at(*choice).first;
  }
  full = word == kFullWord;
  chosen_word_ = word;
  return resolveInstallArg(ctx_, word);
}

Result<InstallPlan> Installer::Plan(const std::optional<std::string>& component, EnvPolicy env) {
  bool full = false;
  auto rows = chooseRows(component, full);
  if (!rows) return Fail(rows.error());
  auto plan = prepare(*rows, full, env);
  if (plan) plan->Component = chosen_word_;
  return plan;
}

Result<InstallPlan> Installer::prepare(const std::vector<ServiceDir>& rows, bool full, EnvPolicy env) {
  if (auto st = stepCreateDirectories(ctx_, rows, ctx_.paths.Zolt); !st) return Fail(st.error());
  auto kept = stepHandleEnvFiles(ctx_, rows, env);
  if (!kept) return Fail(kept.error());

  InstallPlan plan;
  // The ordered start-up of the whole platform needs every one of its
  // services; when the operator keeps one as it is, the others are set up
  // and started as separate stacks.
  plan.Mode = full && kept->size() == rows.size() ? InstallMode::Full : InstallMode::PerStack;
  plan.Services = std::move(*kept);
  return plan;
}

Status Installer::runChecks(const config::Config& cfg, const std::string& component) {
  ctx_.terminal.Write("\n--- Verificacoes do Host ---\n\n");
  const platform::CheckResults results = checks_(cfg, component);
  ctx_.terminal.Write(platform::CheckTable(results, ctx_.terminal.ColorEnabled()));
  if (!platform::AnyFailed(results)) return {};
  return Fail(Error("verificacoes do host falharam:\n" + platform::FailureList(results) +
                    "Corrija os itens acima ou use --skip-checks para instalar assim mesmo."));
}

Result<config::Config> Installer::StartingConfig() {
  if (!base::PathExists(ctx_.config_path)) return config::NewDefault();
  auto loaded = config::Load(ctx_.config_path);
  if (loaded) return loaded;
  // An empty file holds nothing to keep.
  if (auto text = base::ReadFile(ctx_.config_path); text && base::TrimSpace(*text).empty()) {
    ctx_.logger.Warn("config existente com erro, iniciando novo", {{"error", loaded.error()}});
    return config::NewDefault();
  }
  // A file that reads but fails validation still holds the secrets the
  // installed data depends on (the encryption key first): the wizard starts
  // from it and the operator corrects what it asks.
  if (auto text = base::ReadFile(ctx_.config_path)) {
    if (auto parsed = config::ParseYAML(*text)) {
      ctx_.logger.Warn("config existente invalida, valores mantidos para revisao", {{"error", loaded.error()}});
      return parsed;
    }
  }
  // Starting over would replace the encryption key and every password.
  return Fail(Wrapf(loaded.error(),
                    "{} existe mas nao pode ser lido; corrija-o ou mova-o antes de instalar de novo (ele guarda a "
                    "chave de criptografia e as senhas em uso): ",
                    ctx_.config_path));
}

Status Installer::Configure(config::Config& cfg, const InstallPlan& plan) {
  wizard::Wizard wiz(ctx_.terminal, ctx_.logger, &cfg);
  return configureWith(wiz, plan);
}

Status Installer::configureWith(wizard::Wizard& wiz, const InstallPlan& plan) {
  if (plan.Mode == InstallMode::Full) {
    if (auto res = wiz.RunFull(); !res) return Fail(res.error());
    return {};
  }
  for (const auto& stack : plan.Stacks()) {
    if (auto res = wiz.RunForStack(stack); !res) return Fail(res.error());
  }
  return {};
}

namespace {

// Questions answered from a pipe or file that ends too soon: the way to
// install without a terminal is --yes, not a guess at the answers' order.
Error withoutAnswers(base::Context& ctx, const Error& err) {
  if (ctx.terminal.InputIsTerminal() || !err.Is(ui::ErrEOF())) return err;
  return Error(
      "a entrada padrao nao e um terminal e terminou antes de todas as respostas.\n"
      "Para instalar sem perguntas use: qorctl install <componente> --yes [--config arquivo]",
      err);
}

}  // namespace

namespace {

constexpr std::string_view kDraftHeader = "# qorctl: rascunho de instalacao; segredos gerados:";

// What the host checks read from the configuration: when the wizard changes
// it, the checks run again.
std::string checkInputs(const config::Config& cfg) {
  std::string out = fmt::format("{} {} {}", cfg.Manager.HTTPPort, cfg.Manager.HTTPSPort, cfg.Platform.Registry);
  for (const auto& e : config::kServiceCatalogue) {
    const auto& svc = cfg.Services.*e.field;
    out += fmt::format(" {}={}:{}:{}", e.key, svc.Mode, svc.Host, svc.Port);
  }
  return out;
}

// The draft as this tool writes it: a regular file at the name itself. A
// link there (or anything else) is not read; the next draft replaces it.
Result<std::string> readDraft(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} nao e um arquivo regular", path));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, "read", path));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::string Installer::DraftPath() const { return base::JoinPath(ctx_.paths.ConfigDir(), "qor.yml.draft"); }

Result<std::optional<config::Config>> Installer::offerDraft(std::set<std::string>& generated) {
  const std::string path = DraftPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::optional<config::Config>();
  auto text = readDraft(path);
  auto draft = text ? config::ParseYAML(*text) : Result<config::Config>(Fail(text.error()));
  if (!draft) {
    ctx_.logger.Warn("rascunho ilegivel, ignorado", {{"path", path}, {"error", draft.error()}});
    return std::optional<config::Config>();
  }
  ctx_.terminal.Print("\nHa respostas guardadas de uma instalacao que nao terminou ({}).\n", path);
  auto use = ui::PromptYesNo(ctx_.terminal, "Comecar a partir delas", true);
  if (!use) return Fail(use.error());
  if (!*use) return std::optional<config::Config>();
  if (text->starts_with(kDraftHeader)) {
    const std::string first = text->substr(kDraftHeader.size(), text->find('\n') - kDraftHeader.size());
    for (const auto& key : base::Split(first, ' ')) {
      if (!key.empty()) generated.insert(key);
    }
  }
  ctx_.logger.Info("rascunho retomado", {{"path", path}});
  return std::optional<config::Config>(std::move(*draft));
}

Status Installer::saveDraft(const config::Config& cfg, const std::set<std::string>& generated) {
  const std::string path = DraftPath();
  auto body = config::Marshal(cfg);
  if (!body) return Fail(Wrapf(body.error(), "guardando rascunho {}: ", path));
  std::string text(kDraftHeader);
  for (const auto& key : generated) text += " " + key;
  text += "\n" + *body;
  // It holds the same secrets as the configuration file: private alike,
  // always 0600 and this process's, and a link at its name is replaced,
  // never written or chmod-ed through.
  if (auto st = base::MkdirAll(base::DirName(path), 0750); !st) {
    return Fail(Wrapf(st.error(), "guardando rascunho {}: ", path));
  }
  auto file = base::AtomicFile::Create(path, 0600, {.keep_existing = false, .follow_link = false});
  if (!file) return Fail(Wrapf(file.error(), "guardando rascunho {}: ", path));
  if (auto st = file->Write(text); !st) return Fail(Wrapf(st.error(), "guardando rascunho {}: ", path));
  if (auto st = file->Commit(); !st) return Fail(Wrapf(st.error(), "guardando rascunho {}: ", path));
  ctx_.logger.Info("respostas guardadas como rascunho", {{"path", path}});
  return {};
}

void Installer::removeDraft() {
  const std::string path = DraftPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ctx_.logger.Warn("rascunho nao removido", {{"path", path}, {"error", ErrnoError(errno)}});
  }
}

Status Installer::Run(const std::optional<std::string>& component, bool skip_checks) {
  base::InterruptGuard::SetNote("nada foi instalado; as respostas dadas nao foram guardadas");
  printBanner();
  auto plan = Plan(component);
  if (!plan) return Fail(withoutAnswers(ctx_, plan.error()));
  if (plan->Services.empty()) {
    ctx_.terminal.Write(
        "\n" + ctx_.terminal.Styled(base::Style::Warning, "Nenhum servico para configurar. Instalacao encerrada.") +
        "\n");
    return {};
  }
  std::set<std::string> generated;
  auto draft = offerDraft(generated);
  if (!draft) return Fail(withoutAnswers(ctx_, draft.error()));
  Result<config::Config> cfg = *draft ? Result<config::Config>(std::move(**draft)) : StartingConfig();
  if (!cfg) return Fail(cfg.error());
  // Before the first question: a host that cannot take the component is
  // known before anything is answered.
  if (!skip_checks) {
    if (auto st = runChecks(*cfg, plan->Component); !st) return st;
  }
  const std::string checked = checkInputs(*cfg);

  wizard::Wizard wiz(ctx_.terminal, ctx_.logger, &*cfg);
  wiz.AddGenerated(generated);
  Status answered = configureWith(wiz, *plan);
  if (!answered) {
    // Answers the operator declined are kept for the next run; an
    // interrupted wizard has nothing whole to keep.
    if (answered.error().Is(wizard::ErrCancelled())) {
      if (auto st = saveDraft(*cfg, wiz.Generated()); !st) return Fail(Wrap(answered.error(), st.error().message()));
      return Fail(Error(fmt::format("{}; respostas guardadas em {} (oferecidas na proxima execucao de qorctl install)",
                                    answered.error().message(), DraftPath()),
                        answered.error()));
    }
    return Fail(withoutAnswers(ctx_, answered.error()));
  }
  if (auto st = saveDraft(*cfg, wiz.Generated()); !st) return st;
  base::InterruptGuard::SetNote(fmt::format("nada foi instalado; respostas guardadas em {}", DraftPath()));
  const std::string kept =
      fmt::format("respostas guardadas em {} (oferecidas na proxima execucao de qorctl install)", DraftPath());
  if (!skip_checks && checkInputs(*cfg) != checked) {
    if (auto st = runChecks(*cfg, plan->Component); !st)
      return Fail(Error(st.error().message() + "\n" + kept, st.error()));
  }
  generated_ = wiz.Generated();
  if (auto st = Deploy(*cfg, *plan); !st) return Fail(Error(st.error().message() + "\n" + kept, st.error()));
  removeDraft();
  return {};
}

Result<config::Config> Installer::preparedConfig() {
  const std::string& path = ctx_.config_path;
  if (!base::PathExists(path)) {
    ctx_.terminal.Print("Arquivo de configuracao {} nao encontrado: partindo dos valores padrao.\n", path);
    return config::NewDefault();
  }
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrapf(text.error(), "lendo configuracao {}: ", path));
  auto parsed = config::ParseYAML(*text);
  if (!parsed) return Fail(Wrapf(parsed.error(), "lendo configuracao {}: ", path));
  return parsed;
}

Status Installer::RunUnattended(const std::string& component, const UnattendedOptions& options) {
  base::InterruptGuard::SetNote("nada foi instalado");
  ctx_.terminal.Write("\n" +
                      ctx_.terminal.Styled(base::Style::Info, options.dry_run
                                                                  ? "QOR — Plano de instalacao (--dry-run): nada sera "
                                                                    "alterado"
                                                                  : "QOR — Instalacao sem perguntas (--yes)") +
                      "\n\n");
  auto rows = resolveInstallArg(ctx_, component);
  if (!rows) return Fail(rows.error());
  const bool full = component == kFullWord;

  // What the plan will configure: a service whose .env is kept is left out,
  // as when the operator chooses to keep it.
  std::vector<std::string> stacks;
  std::vector<ServiceDir> kept;
  for (const auto& row : *rows) {
    if (options.env == EnvPolicy::Keep && EnvFileExists(row)) {
      kept.push_back(row);
      continue;
    }
    stacks.push_back(row.StackName);
  }
  // A kept .env stands for a service already installed. An install that
  // stopped after writing it (an image that could not be pulled, a stack
  // that never came up) leaves one that runs nothing: saying there is
  // nothing to install would report that failure as a success.
  if (!kept.empty()) {
    auto undeployed = UndeployedServices(ctx_, kept);
    if (!undeployed) return Fail(Wrapf(undeployed.error(), "verificando os servicos com .env existente: "));
    if (!undeployed->empty()) {
      std::string text =
          "servicos com .env existente, mas sem instalacao concluida (uma instalacao anterior parou no meio?); nada "
          "foi alterado:\n";
      for (const auto& u : *undeployed) text += fmt::format("  - {}: {}\n", u.Service, u.Why);
      text += fmt::format(
          "Para instala-los com a configuracao de {}, rode de novo com --env backup (guarda os .env atuais) ou --env "
          "overwrite.",
          ctx_.config_path);
      return Fail(Error(std::move(text)));
    }
  }
  if (stacks.empty()) {
    ctx_.terminal.Write(
        "\n" +
        ctx_.terminal.Styled(base::Style::Warning,
                             "Todos os servicos ja tem .env (mantidos; use --env overwrite ou --env backup). Nada a "
                             "instalar.") +
        "\n");
    return {};
  }

  auto cfg = preparedConfig();
  if (!cfg) return Fail(cfg.error());
  // The installed configuration lives where every other command reads it
  // (backup and restore always do): a prepared file elsewhere is read, not
  // written, and secrets it leaves empty come from an installed file first.
  const std::string installed_path = ctx_.paths.ConfigFile();
  std::vector<std::string> inherited;
  if (ctx_.config_path != installed_path && base::PathExists(installed_path)) {
    auto text = base::ReadFile(installed_path);
    auto installed = text ? config::ParseYAML(*text) : Result<config::Config>(Fail(text.error()));
    if (!installed) {
      return Fail(Wrapf(installed.error(),
                        "{} existe mas nao pode ser lido; corrija-o ou mova-o antes de instalar de novo (ele guarda a "
                        "chave de criptografia e as senhas em uso): ",
                        installed_path));
    }
    inherited = InheritSecrets(*cfg, *installed);
  }
  auto generated = FillGenerated(*cfg, stacks);
  if (!generated) return Fail(generated.error());
  if (auto problems = UnattendedProblems(*cfg, stacks); !problems.empty()) {
    std::string text = fmt::format("configuracao {} incompleta ou invalida; nada foi alterado:\n", ctx_.config_path);
    for (const auto& p : problems) text += "  - " + p + "\n";
    if (base::PathExists(ctx_.config_path)) {
      text += "Corrija o arquivo (qorctl config set CHAVE VALOR ou um editor) e rode de novo.";
    } else {
      // Nothing to correct yet: the file comes first.
      text += fmt::format(
          "Crie o arquivo com 'qorctl config init {}', defina o que falta com 'qorctl config set CHAVE VALOR' e rode "
          "de novo.",
          component);
    }
    return Fail(Error(std::move(text)));
  }
  if (options.dry_run) {
    if (!inherited.empty()) {
      ctx_.terminal.Print("Seriam mantidos da configuracao instalada: {}\n", base::Join(inherited, ", "));
    }
    if (!generated->empty()) {
      ctx_.terminal.Print("Seriam gerados e salvos em {}: {}\n", installed_path, base::Join(*generated, ", "));
    }
    return ShowPlan(*cfg, stacks);
  }
  if (!options.skip_checks) {
    if (auto st = runChecks(*cfg, component); !st) return st;
  }

  auto plan = prepare(*rows, full, options.env);
  if (!plan) return Fail(plan.error());
  plan->Component = component;
  if (plan->Services.empty()) {
    ctx_.terminal.Write(
        "\n" + ctx_.terminal.Styled(base::Style::Warning, "Nenhum servico para configurar. Instalacao encerrada.") +
        "\n");
    return {};
  }
  if (ctx_.config_path != installed_path) {
    ctx_.terminal.Print("\nConfiguracao lida de {}; sera salva em {}.\n", ctx_.config_path, installed_path);
    ctx_.config_path = installed_path;
  }
  // Names only: the values stay in the configuration file (0600).
  if (!inherited.empty()) {
    ctx_.terminal.Print("Mantidos da configuracao instalada: {}\n", base::Join(inherited, ", "));
  }
  // The closing summary names them, and shows the administrator's password.
  generated_.insert(generated->begin(), generated->end());
  ctx_.terminal.Write("\n");
  return Deploy(*cfg, *plan);
}

Status Installer::Deploy(config::Config& cfg, const InstallPlan& plan) {
  const std::vector<std::string> stacks = plan.Stacks();
  const bool full = plan.Mode == InstallMode::Full;
  const std::string& configPath = ctx_.config_path;

  // A stack for the Swarm needs a manager and nodes to place its tasks on:
  // checked before anything is written.
  for (const auto& name : stacks) {
    const auto* e = base::Stacks().FindStackOrUnit(name);
    if (e == nullptr || !service::OnSwarm(cfg, *e)) continue;
    service::SwarmTier tier(ctx_.runner, ctx_.clock, ctx_.paths.ConfigDir());
    if (auto st = tier.CheckPlacement(cfg, *e); !st) return Fail(Wrapf(st.error(), "Swarm: "));
  }

  if (auto st = withSpinner(ctx_, "Salvando configuracao central...", [&] { return config::Save(cfg, configPath); });
      !st) {
    return Fail(Wrapf(st.error(), "salvando config: "));
  }
  base::InterruptGuard::SetNote(fmt::format(
      "configuracao salva em {}; instalacao incompleta (rode 'qorctl install' de novo para terminar)", configPath));

  std::vector<const base::StackEntry*> defs;
  for (const auto& name : stacks) {
    if (const auto* row = base::Stacks().FindStackOrUnit(name)) defs.push_back(row);
  }
  auto mgr = service::NewManager(cfg, service::ManagerOptionsFrom(ctx_));
  if (!mgr) return Fail(mgr.error());

  // Every file of the chosen stacks, from the deployment plan, written as
  // apply writes them; every unit enabled.
  std::vector<PlannedFile> files;
  if (auto st = withSpinner(ctx_, "Gerando .env, Docker Compose files, Traefik e units systemd...",
                            [&]() -> Status {
                              auto written = writePlan(cfg, stacks, EnableUnits::All);
                              if (!written) return Fail(written.error());
                              files = std::move(*written);
                              return {};
                            });
      !st) {
    return st;
  }
  for (const auto& f : files) {
    ctx_.terminal.Print("  {} {} ({}{})\n", ctx_.terminal.DoneMark(), f.path, KindWord(f.kind),
                        f.Changed() ? "" : ", sem alteracao");
  }

  // The management runner serves the queue the tenants' API writes.
  if (std::any_of(defs.begin(), defs.end(), [](const base::StackEntry* e) { return e->HostsTenants; })) {
    const std::string composeDir = ctx_.paths.ConfigDir();
    const runner::Locations where = runner::Locations::Of(ctx_.paths);
    if (auto st = withSpinner(ctx_, "Configurando qor-management-runner (queue dir + timer)...",
                              [&] { return runner::Install(ctx_.runner, ctx_.logger, composeDir, where); });
        !st) {
      return Fail(Wrapf(st.error(), "instalando management-runner: "));
    }
  }

  if (config::ImageRegistry(cfg) == config::kDefaultImageRegistry) {
    ctx_.terminal.Print("  {} Registry publico ({}) — sem autenticacao necessaria\n", ctx_.terminal.DoneMark(),
                        config::kDefaultImageRegistry);
  } else {
    ctx_.terminal.Print("  {} Registry configurado: {} (platform.registry)\n", ctx_.terminal.DoneMark(),
                        config::ImageRegistry(cfg));
  }
  ctx_.terminal.Write("\n");

  // The Swarm's nodes pull their own images when the stack is deployed: an
  // install of Swarm stacks alone pulls and starts nothing on this host.
  std::vector<std::string> defNames;
  for (const auto* d : defs) {
    if (!service::OnSwarm(cfg, *d)) defNames.emplace_back(d->Stack);
  }
  if (defNames.empty()) {
    for (const auto* e : defs) {
      if (auto st = deploySwarm(*e); !st) return st;
    }
    (void)stepTenantSetup(ctx_, cfg, stacks);
    printSummary(cfg, plan);
    return {};
  }

  ctx_.terminal.Write(ctx_.terminal.Styled(base::Style::Heading, "── Baixando imagens Docker ──") + "\n");
  ctx_.terminal.Write("Aguarde enquanto as imagens sao baixadas. Isso pode levar alguns minutos.\n");
  ctx_.terminal.Write("\n");
  auto built = mgr->PullOrBuild([this](const std::string& stack) { onPullFailure(ctx_, stack); }, true, defNames);
  if (!built) return Fail(built.error());

  ctx_.terminal.Write("\n" + ctx_.terminal.DoneMark() + " Imagens baixadas com sucesso\n");

  if (auto st = startInWaves(*mgr, *built, cfg, defs, full); !st) return st;
  if (!full) (void)stepTenantSetup(ctx_, cfg, stacks);

  printSummary(cfg, plan);
  return {};
}

// The stacks in waves (setup/waves.hpp): the stacks of a wave brought up
// at once, then each waited on in catalogue order, so that the operator
// reads them in that order. A stack the install cannot go on without that
// fails to start or to become healthy ends the install before the next
// wave. In the full install the tenants are provisioned once the wave of the
// stack that holds them is up, before the stacks that register with it start.
Status Installer::startInWaves(service::Manager& mgr, const service::BuiltSet& built, config::Config& cfg,
                               const std::vector<const base::StackEntry*>& defs, bool full) {
  std::vector<std::string> stacks;
  for (const auto* e : defs) stacks.emplace_back(e->Stack);
  for (const auto& wave : StartWaves(defs)) {
    // A stack run on the Swarm is deployed and waited for by the Swarm's
    // own rule, after the wave's stacks on this host.
    Wave local;
    std::vector<std::string> names;
    for (const auto* e : wave) {
      if (service::OnSwarm(cfg, *e)) continue;
      local.push_back(e);
      names.emplace_back(e->Stack);
    }
    Status failed;
    if (!local.empty()) {
      const std::string what = names.size() == 1 ? fmt::format("Iniciando stack {}...", names.front())
                                                 : fmt::format("Iniciando stacks {}...", base::Join(names, ", "));
      if (auto st = withSpinner(ctx_, what, [&] { return UpTogether(mgr, built, local); }); !st) return st;
      // Each stack's limit counts from the moment its wave was up: waiting on
      // one gives the others of the wave time too.
      const auto upAt = ctx_.clock.Now();
      for (const auto* e : local) {
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(ctx_.clock.Now() - upAt);
        const auto limit = std::max(std::chrono::seconds(0), e->HealthWait - spent);
        if (auto st = waitStarted(mgr, *e, limit); !st && failed) failed = st;
      }
    }
    for (const auto* e : wave) {
      if (!failed || !service::OnSwarm(cfg, *e)) continue;
      if (auto st = deploySwarm(*e); !st) failed = st;
    }
    if (!failed) return failed;
    if (full && std::any_of(wave.begin(), wave.end(), [](const auto* e) { return e->HostsTenants; })) {
      if (auto st = afterTenantHostUp(cfg, stacks); !st) return st;
    }
  }
  return {};
}

// The health wait after a stack was started, by the one rule status uses: a
// stack the install cannot go on without stops it; another one is named and
// the install goes on.
Status Installer::waitStarted(service::Manager& mgr, const base::StackEntry& e, std::chrono::seconds limit) {
  const std::string stack(e.Stack);
  if (auto st = withSpinner(ctx_, fmt::format("Aguardando {} ficar healthy...", stack),
                            [&] { return mgr.WaitHealthy(stack, limit); });
      !st) {
    if (e.HealthRequired) return Fail(Wrapf(st.error(), "{} nao ficou healthy: ", stack));
    ctx_.terminal.Print("\n  {} {} nao ficou healthy a tempo, mas os demais servicos estao funcionando.\n",
                        ctx_.terminal.WarnMark(), stack);
    // The line above is dropped under -q: the record is what reaches a quiet run's standard error.
    ctx_.logger.Warn("stack nao ficou healthy a tempo", {{"stack", stack}, {"error", st.error()}});
  }
  return {};
}

Status Installer::deploySwarm(const base::StackEntry& e) {
  const std::string stack(e.Stack);
  service::SwarmTier tier(ctx_.runner, ctx_.clock, ctx_.paths.ConfigDir());
  if (auto st =
          withSpinner(ctx_, fmt::format("Implantando a stack {} no Swarm...", stack), [&] { return tier.Deploy(e); });
      !st) {
    return Fail(Wrapf(st.error(), "implantando {} no Swarm: ", stack));
  }
  if (auto st = withSpinner(ctx_, fmt::format("Aguardando {} ficar healthy...", stack),
                            [&] { return tier.WaitHealthy(e, e.HealthWait); });
      !st) {
    if (e.HealthRequired) return Fail(Wrapf(st.error(), "{} nao ficou healthy: ", stack));
    ctx_.terminal.Print("\n  {} {} nao ficou healthy a tempo: {}\n", ctx_.terminal.WarnMark(), stack,
                        st.error().message());
    ctx_.logger.Warn("stack nao ficou healthy a tempo", {{"stack", stack}, {"error", st.error()}});
  }
  return {};
}

// The tenants once the stack that holds them is healthy: every tenant's
// default data, the configured tenant, and the server UUID the stacks that
// register with it read from their .env and Compose files.
Status Installer::afterTenantHostUp(config::Config& cfg, const std::vector<std::string>& stacks) {
  const std::string& configPath = ctx_.config_path;
  if (auto st = withSpinner(ctx_, "Inicializando dados default de todos os tenants...",
                            [&] { return InitializeAllTenants(ctx_.runner); });
      !st) {
    ctx_.terminal.Print("\n  {} {}\n", ctx_.terminal.WarnMark(), st.error().message());
    ctx_.logger.Warn("dados default dos tenants nao inicializados", {{"error", st.error()}});
  }

  (void)stepTenantSetup(ctx_, cfg, stacks);

  if (!cfg.Tenant.Slug.empty()) {
    ui::Spinner sp("Obtendo UUID do servidor manager...", ctx_.terminal);
    sp.Start();
    auto uuid = FetchUUIDServer(ctx_.runner, cfg.Tenant.Slug);
    if (!uuid) {
      sp.Stop(false);
      ctx_.logger.Warn("uuid do servidor nao obtido", {{"tenant", cfg.Tenant.Slug}, {"error", uuid.error()}});
      ctx_.terminal.Print("\n  {} Nao foi possivel obter UUID do servidor: {}\n", ctx_.terminal.WarnMark(),
                          uuid.error().message());
      ctx_.terminal.Write("  O worker pode nao conseguir registrar automaticamente.\n");
    } else {
      sp.Stop(true);
      // The manager renders from this same record, so the worker's Compose
      // file picks the UUID up; its .env, written earlier in this run, is
      // written again, or the next apply would find it out of date.
      cfg.Worker.ConsoleUUIDServer = *uuid;
      if (auto st = config::Save(cfg, configPath); !st) {
        return Fail(Wrapf(st.error(), "salvando config com uuid_server: "));
      }
      for (const auto& row : base::Stacks().All()) {
        if (!row.ReadsKey(kUUIDServerKey)) continue;
        const std::string stack(row.Stack);
        if (!contains(stacks, stack)) continue;
        if (auto st = writePlan(cfg, {stack}, EnableUnits::Written); !st) {
          return Fail(Wrapf(st.error(), "regravando os arquivos de {}: ", stack));
        }
      }
      ctx_.terminal.Print("  UUID Server: {}\n", *uuid);
    }
  }
  return {};
}

namespace {

const char* fileState(bool exists, bool changed) {
  if (!exists) return "novo";
  return changed ? "alterado" : "sem alteracao";
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

Status Installer::ShowPlan(const config::Config& cfg, const std::vector<std::string>& stacks) {
  auto& term = ctx_.terminal;
  auto planned = DeployPlan(cfg, stacks, ctx_.paths);
  if (!planned) return Fail(planned.error());
  auto files = CompareWithDisk(std::move(*planned));
  if (!files) return Fail(files.error());
  bool changes = false;

  // The configuration file install saves first.
  const std::string cfgPath = ctx_.paths.ConfigFile();
  auto cfgText = config::Marshal(cfg);
  if (!cfgText) return Fail(Wrapf(cfgText.error(), "serializando configuracao: "));
  bool cfgExists = base::IsRegularFile(cfgPath);
  bool cfgChanged = true;
  if (cfgExists) {
    auto current = base::ReadFile(cfgPath);
    if (!current) return Fail(Wrapf(current.error(), "lendo {}: ", cfgPath));
    cfgChanged = *current != *cfgText;
  }
  changes = changes || cfgChanged;

  term.Write("\n" + term.Styled(base::Style::Heading, "── Arquivos ──") + "\n");
  term.Print("  {:<13} {} (configuracao{})\n", fileState(cfgExists, cfgChanged), cfgPath,
             cfgExists ? "" : ", 0600 root");
  ApplyPlan diff;
  diff.stacks = stacks;
  for (const auto& f : *files) {
    changes = changes || f.Changed();
    const std::string mode = f.exists ? "" : fmt::format(", {:04o} {}", f.mode, f.owner);
    term.Print("  {:<13} {} ({}{})\n", fileState(f.exists, f.Changed()), f.path, KindWord(f.kind), mode);
    if (f.exists && f.Changed()) diff.files.push_back(f);
  }
  // What changes in the files already there, secrets masked as apply shows them.
  if (!diff.files.empty()) term.Write(DescribeChanges(cfg, diff));

  // Images: a stack whose images are not all on the host is pulled whole;
  // containers: those of the plan's Compose files that do not exist are
  // created, those of a changed file that exist are recreated.
  docker::Client docker(ctx_.runner, ctx_.logger);
  std::vector<std::string> pull, created, recreated;
  for (const auto& f : *files) {
    if (f.kind != FileKind::Compose) continue;
    auto services = service::ComposeServices(f.text);
    if (!services) return Fail(Wrapf(services.error(), "compose da stack {}: ", f.stack));
    std::vector<std::string> refs;
    bool present = true;
    for (const auto& svc : *services) {
      if (svc.image.empty()) continue;
      addOnce(refs, svc.image);
      if (present && !docker.ImageID(svc.image)) present = false;
    }
    if (!present) {
      for (const auto& r : refs) addOnce(pull, r);
    }
    std::vector<std::string> existing;
    if (f.exists) {
      auto rows = docker.ComposePSAll(f.path, compose::ProjectName(f.stack));
      if (!rows) return Fail(Wrapf(rows.error(), "nao foi possivel listar os containers de {}: ", f.stack));
      for (const auto& r : *rows) existing.push_back(r.Name);
    }
    const bool stackChanged = std::any_of(files->begin(), files->end(), [&f](const PlannedFile& other) {
      return other.stack == f.stack && other.kind != FileKind::Unit && other.Changed();
    });
    for (const auto& c : f.containers) {
      const bool exists = std::find(existing.begin(), existing.end(), c) != existing.end();
      if (!exists) {
        addOnce(created, c);
      } else if (stackChanged) {
        addOnce(recreated, c);
      }
    }
  }
  changes = changes || !pull.empty() || !created.empty() || !recreated.empty();

  term.Write("\n" + term.Styled(base::Style::Heading, "── Imagens a baixar ──") + "\n");
  if (pull.empty()) term.Write("  nenhuma (todas ja estao no host)\n");
  for (const auto& r : pull) term.Print("  {}\n", r);
  term.Write("\n" + term.Styled(base::Style::Heading, "── Containers ──") + "\n");
  term.Print("  Criados:   {}\n", created.empty() ? "nenhum" : base::Join(created, ", "));
  term.Print("  Recriados: {}\n", recreated.empty() ? "nenhum" : base::Join(recreated, ", "));

  if (!changes) {
    term.Write("\nNenhuma alteracao: a instalacao ja corresponde a configuracao.\n");
    return {};
  }
  term.Write("\nModo --dry-run: nada foi alterado.\n");
  return Fail(Error::Quiet(kInstallDrift, "install --dry-run: ha alteracoes a aplicar"));
}

Result<std::vector<PlannedFile>> Installer::writePlan(const config::Config& cfg, const std::vector<std::string>& stacks,
                                                      EnableUnits units) {
  auto plan = DeployPlan(cfg, stacks, ctx_.paths);
  if (!plan) return Fail(plan.error());
  auto files = CompareWithDisk(std::move(*plan));
  if (!files) return Fail(files.error());
  const ApplyOptions opts{.runner = ctx_.runner, .logger = ctx_.logger, .paths = ctx_.paths};
  if (auto st = WriteChanges(*files, opts, units); !st) return Fail(st.error());
  return files;
}

void Installer::printBanner() {
  ctx_.terminal.Write("\n" +
                      ctx_.terminal.Styled(base::Style::Info,
                                           "╔══════════════════════════════════════════════════╗\n"
                                           "║        QOR — Assistente de Instalacao            ║\n"
                                           "╚══════════════════════════════════════════════════╝") +
                      "\n"
                      "\n");
}

std::string BrowserAddress(const config::Config& cfg) {
  // The balancer publishes its HTTPS entry point on the host's port; the
  // tenant is told apart by the name the browser asks for.
  const int64_t port = cfg.Manager.HTTPSPort;
  const std::string host = config::TenantDomain(cfg.Tenant.Slug);
  if (port == 443 || port <= 0) return fmt::format("https://{}/console", host);
  return fmt::format("https://{}:{}/console", host, port);
}

void Installer::printAccess(const config::Config& cfg) {
  auto& term = ctx_.terminal;
  // Under --quiet too: the password is shown nowhere else. It is shown on a
  // terminal only: the output of an unattended run often ends in a log file.
  std::string text = "\n" + term.Styled(base::Style::Heading, "── Acesso ao console ──") + "\n";
  text += fmt::format("  Endereco: {}\n", BrowserAddress(cfg));
  text += fmt::format("  Usuario:  {}\n", cfg.Tenant.AdminUser);
  const bool shown = generated_.contains("tenant.admin_password") && term.OutputIsTerminal();
  if (shown) {
    text += fmt::format("  Senha:    {}\n", cfg.Tenant.AdminPassword);
    text += "  " +
            term.Styled(base::Style::Warning,
                        "⚠ Senha gerada agora e exibida somente esta vez; anote-a para o primeiro login.") +
            "\n";
    text += fmt::format("  Para le-la depois: {}\n", kReadAdminPassword);
  } else {
    text += fmt::format("  Senha:    {}\n", kReadAdminPassword);
  }
  // Under --quiet too when it holds the password: it is shown nowhere else.
  if (shown) {
    term.WriteAlways(text);
  } else {
    term.Write(text);
  }
}

void Installer::printSummary(const config::Config& cfg, const InstallPlan& plan) {
  const bool full = plan.Mode == InstallMode::Full;
  ctx_.terminal.Write("\n" +
                      ctx_.terminal.Styled(base::Style::Success,
                                           "╔══════════════════════════════════════════════════╗\n"
                                           "║         Instalacao concluida com sucesso!        ║\n"
                                           "╚══════════════════════════════════════════════════╝") +
                      "\n"
                      "\n");
  ctx_.terminal.Write("Servicos configurados:\n");
  for (const auto& row : plan.Services) {
    ctx_.terminal.Print("  {} {}  →  {}\n", ctx_.terminal.DoneMark(), row.Name, EnvFilePath(row));
  }
  if (!cfg.Tenant.Slug.empty()) {
    ctx_.terminal.Write("\n");
    ctx_.terminal.Print("Tenant: {}\n", ctx_.terminal.Styled(base::Style::Info, cfg.Tenant.Slug));
  }
  // The generated secrets other than the administrator's password are only named.
  std::vector<std::string> named;
  for (const auto& key : generated_) {
    if (key != "tenant.admin_password" || cfg.Tenant.Slug.empty()) named.push_back(key);
  }
  if (!named.empty()) {
    ctx_.terminal.Print("\nGerados e salvos em {}: {}\n", ctx_.config_path, base::Join(named, ", "));
  }
  const bool tenants = std::any_of(plan.Services.begin(), plan.Services.end(), [](const ServiceDir& row) {
    const auto* e = base::Stacks().FindStackOrUnit(row.StackName);
    return e != nullptr && e->HostsTenants;
  });
  if (tenants && !cfg.Tenant.Slug.empty()) printAccess(cfg);
  if (full) {
    ctx_.terminal.Write("\n");
    ctx_.terminal.Write("  " + ctx_.terminal.WarnMark() + " Worker registrado com status 'Pendente'.\n");
    ctx_.terminal.Write("    Acesse o console para aceitar o worker:\n");
    ctx_.terminal.Print("    {} → Configuracoes → Workers\n", BrowserAddress(cfg));
  }
  ctx_.terminal.Write(
      "\n"
      "Comandos uteis:\n"
      "  qorctl status     — Ver estado dos servicos\n"
      "  qorctl logs <stack> — Ver logs de uma stack\n"
      "  qorctl stop       — Parar todos os servicos\n"
      "\n");
}

}  // namespace qor::setup
