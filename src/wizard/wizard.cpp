/*
 * Runs the installation dialogue, either for the whole product or for one stack, and fills a
 * single config::Config in place. Both runs take member functions from a table, call them in
 * order, stop at the first error, then print a summary and ask for confirmation. Steps write each
 * accepted answer straight to the configuration, so later steps can use earlier ones as defaults,
 * and a failure or refusal does not undo what was stored. The set generated_ records which secrets
 * were made here rather than typed, and must be updated whenever such a secret is replaced.
 */
#include "wizard/wizard.hpp"

#include <fmt/format.h>

#include "base/stacks.hpp"
#include "base/terminal.hpp"
#include "ui/prompt.hpp"

namespace qor::wizard {

namespace {

constexpr const char* kManagerURLLabel =
    "URL do manager para comunicacao entre containers (ex: https://172.17.0.1:443; NAO confunda com URL do "
    "browser)";

// One row of the full run. The title serves as the heading, the log field and the prefix of the
// error if the step fails.
struct StepRow {
  const char* title;
  Status (Wizard::*run)();
};

// Order matters: stepManager stores the balancer URL and HTTPS port that stepWorker uses for its
// default and its port adjustment. The step count shown comes from the size of this table, so a
// new row needs no other change.
constexpr StepRow kFullSteps[] = {
    {"Versao/Imagem", &Wizard::stepPlatform},
    {"Tenant (Multi-tenant)", &Wizard::stepTenant},
    {"Manager", &Wizard::stepManager},
    {"Infra Manager", &Wizard::stepInfraManager},
    {"Worker", &Wizard::stepWorker},
    {"Infra Worker", &Wizard::stepInfraWorker},
    {"Alert-Report", &Wizard::stepAlertReport},
    {"Infra Alert-Report", &Wizard::stepInfraAlertReport},
    {"Chave de Criptografia", &Wizard::stepCryptKey},
};

// The steps of one stack's flow after the tenant, one row per catalogue
// stack (the test holds the two tables together).
struct StackSteps {
  // Lookup key; it must be spelled as in the stack catalogue, because KnownStack requires a match
  // in both.
  std::string_view stack;
  const char* intro;  // written before the steps, or null
  // Up to two steps, run from left to right. A null entry ends the list, so a lone step goes in
  // the first place.
  Status (Wizard::*run[2])();
};

// The database and s3 stacks use their own steps, which set local mode without asking. The other
// stacks reuse the steps of the full run.
constexpr StackSteps kStackSteps[] = {
    {"database",
     "\n--- Database (PostgreSQL + Redis) ---\nConfigurando credenciais para o banco de dados standalone.\n",
     {&Wizard::stepInfraDatabase, nullptr}},
    {"s3",
     "\n--- S3 Storage (MinIO) ---\nConfigurando credenciais para o MinIO standalone.\n",
     {&Wizard::stepInfraS3, nullptr}},
    {"manager", nullptr, {&Wizard::stepManager, &Wizard::stepInfraManager}},
    {"worker", nullptr, {&Wizard::stepWorker, &Wizard::stepInfraWorker}},
    {"alert-report", nullptr, {&Wizard::stepAlertReport, &Wizard::stepInfraAlertReport}},
};

// Returns a pointer into the constant table, valid for the whole program, or null for an unknown
// name.
const StackSteps* stepsOf(std::string_view stack) {
  for (const auto& s : kStackSteps) {
    if (s.stack == stack) return &s;
  }
  return nullptr;
}

// A stack the catalogue and the step table both know.
bool KnownStack(const std::string& s) { return base::Stacks().Find(s) != nullptr && stepsOf(s) != nullptr; }

void PrintAdjusted(base::Terminal& t, const std::string& from, const std::string& to) {
  t.Print("  ⚠ URL ajustada para casar com a porta HTTPS exposta: {} -> {}\n", from, to);
}

}  // namespace

// Names come in table order. The views point at string literals, so they stay valid after the
// call.
std::vector<std::string_view> StackStepNames() {
  std::vector<std::string_view> out;
  for (const auto& s : kStackSteps) out.push_back(s.stack);
  return out;
}

// One object built on first use and shared by later calls. confirm() fails with it when the
// operator answers no.
const Error& ErrCancelled() {
  static const Error e("configuracao cancelada pelo usuario");
  return e;
}

// A configuration passed in is edited in place and must outlive the wizard; with null the wizard
// creates one from the defaults.
Wizard::Wizard(base::Terminal& term, log::Logger& logger, config::Config* cfg)
    : term_(term), logger_(logger), cfg_(cfg) {
  if (!cfg_) {
    // owned_ keeps the default configuration alive, so a pointer returned by confirm() is then
    // tied to the lifetime of this wizard.
    owned_ = std::make_unique<config::Config>(config::NewDefault());
    cfg_ = owned_.get();
  }
}

// Walks through kFullSteps, including the steps whose values are already set: these appear as
// defaults or are reported as kept.
Result<config::Config*> Wizard::RunFull() {
  T().Write("\n=== QOR — Wizard de Instalacao ===\n");
  constexpr size_t total = std::size(kFullSteps);
  for (size_t i = 0; i < total; ++i) {
    const StepRow& row = kFullSteps[i];
    T().Print("\n--- Passo {}/{}: {} ---\n\n", i + 1, total, row.title);
    logger().Debug("passo do wizard", {{"step", row.title}});
    // Calls the member function on this wizard. The first failure ends the run and is prefixed
    // with its title, as in "passo Worker: ...".
    if (auto st = (this->*row.run)(); !st) return Fail(Wrapf(st.error(), "passo {}: ", row.title));
  }
  T().Write("\n--- Resumo da Configuracao ---\n");
  printSummary();
  return confirm();
}

// Shorter run for one stack: image tag, tenant and encryption key are asked for or made only where
// the configuration lacks them, around the stack's own steps.
Result<config::Config*> Wizard::RunForStack(const std::string& stack) {
  // Checked before anything is asked: answers for an unknown stack would be lost.
  if (!KnownStack(stack)) return Fail(Errorf("stack desconhecida: {}", stack));
  config::Config& c = *cfg_;
  T().Print("\n=== QOR — Configuracao do Stack {} ===\n\n", stack);
  // "stable" counts as not yet chosen, so the question comes up again; a specific tag such as
  // "2.1" skips the step, and with it the VulnDB URL question.
  if (c.Platform.ImageTag.empty() || c.Platform.ImageTag == "stable") {
    T().Write("\n--- Versao/Imagem ---\n");
    if (auto st = stepPlatform(); !st) return Fail(st.error());
  }
  // Dereferenced without a check because KnownStack has already found the name in the catalogue;
  // the same holds for stepsOf below.
  const base::StackEntry& entry = *base::Stacks().Find(stack);
  // Both conditions are needed: stacks that do not use a tenant skip the question, and a slug
  // stored earlier is reused without asking.
  if (entry.NeedsTenant && c.Tenant.Slug.empty()) {
    T().Write("\n--- Tenant (Multi-tenant) ---\n");
    if (auto st = stepTenant(); !st) return Fail(st.error());
  }
  const StackSteps& steps = *stepsOf(stack);
  if (steps.intro != nullptr) T().Write(steps.intro);
  // Starts as success and holds the result of the last step run, so the check after the loop sees
  // the error that broke out of it.
  Status st;
  for (auto step : steps.run) {
    if (step == nullptr) break;
    if (st = (this->*step)(); !st) break;
  }
  if (!st) return Fail(st.error());
  // An existing key is left alone without a question, unlike the full run, where stepCryptKey
  // offers to replace it.
  if (c.Crypt.Key.empty()) {
    if (auto k = stepCryptKey(); !k) return Fail(k.error());
  }
  T().Write("\n--- Resumo ---\n");
  printSummary();
  return confirm();
}

// Common end of both runs. It returns the configuration pointer on yes; the answers are already
// stored by then, so a no tells the caller not to use them but does not restore the old values.
Result<config::Config*> Wizard::confirm() {
  // Everything was answered already: Enter accepts it.
  auto yes = ui::PromptYesNo(T(), "Confirma a configuracao acima", true);
  // A prompt that failed and an operator who said no are kept apart: the first passes on its own
  // error, the second gives ErrCancelled.
  if (!yes) return Fail(yes.error());
  if (!*yes) {
    logger().Info("configuracao recusada pelo operador");
    return Fail(ErrCancelled());
  }
  logger().Info("configuracao confirmada");
  return cfg_;
}

// Returns a secret that was either kept or typed twice alike. It stores nothing: the caller
// assigns the result and updates generated_. `validate` is applied to both entries.
Result<std::string> Wizard::askNewSecret(const std::string& label, const std::string& current,
                                         const std::function<Status(const std::string&)>& validate) {
  for (;;) {
    auto first = ui::PromptPassword(T(), label, current, validate);
    if (!first) return Fail(first.error());
    // Without the test for an empty `current`, an empty entry would pass as "kept" when there is
    // nothing to keep. Typing the current secret again also counts as keeping it.
    if (!current.empty() && *first == current) return first;  // kept with Enter
    // The default is empty here, so Enter cannot stand in for the repetition.
    auto again = ui::PromptPassword(T(), label + " (repita)", "", validate);
    if (!again) return Fail(again.error());
    if (*again == *first) return first;
    // Goes back to the first entry, since either of the two may hold the typing error.
    T().WriteAlways("  " + T().FailMark() + " as senhas nao conferem; digite de novo\n");
  }
}

// Overwrites `field` without looking at it, so callers must first make sure that no existing
// secret would be lost. On failure neither the field nor generated_ changes.
Status Wizard::generateInto(std::string& field, int n, const std::string& key) {
  auto pw = generatePassword(n, random_);
  if (!pw) return Fail(pw.error());
  field = *pw;
  generated_.insert(key);
  return {};
}

// ---- steps ----

Status Wizard::stepPlatform() {
  config::Config& c = *cfg_;
  // The current values are the defaults, and each answer is stored before the next question. If
  // the URL prompt fails, the new tag therefore remains.
  auto tag = ui::PromptString(T(), "Tag da imagem Docker", c.Platform.ImageTag, validateImageTag);
  if (!tag) return Fail(tag.error());
  c.Platform.ImageTag = *tag;
  auto url = ui::PromptString(T(), "URL da API VulnDB", c.Platform.VulnDBAPIURL, validateURL);
  if (!url) return Fail(url.error());
  c.Platform.VulnDBAPIURL = *url;
  return {};
}

// Asks for the slug and the administrator, then settles the password: generate one if there is
// none, otherwise keep it, and in both cases offer to type another.
Status Wizard::stepTenant() {
  config::Config& c = *cfg_;
  T().Write("O Tenant identifica o cliente/organizacao no sistema multi-tenant.\n");
  T().Write("Esse valor sera usado como nome, slug, schema e dominio do tenant.\n");
  T().Write("Apenas letras minusculas, numeros e underline sao permitidos (ex: acme_x).\n");
  T().Write("\n");
  auto slug = ui::PromptString(T(), "Digite o nome da empresa", c.Tenant.Slug, validateTenantSlug);
  if (!slug) return Fail(slug.error());
  // The names shown next derive from the slug: "acme_x" gives the schema "tenant_acme_x".
  c.Tenant.Slug = *slug;
  T().Print("\n  Nome/Slug:   {}\n", c.Tenant.Slug);
  T().Print("  Schema:      tenant_{}\n", c.Tenant.Slug);
  T().Print("  Dominio:     {}\n", config::TenantDomain(c.Tenant.Slug));

  auto user = ui::PromptString(T(), "Usuario administrador do tenant", c.Tenant.AdminUser, validateNotEmpty);
  if (!user) return Fail(user.error());
  c.Tenant.AdminUser = *user;

  // A generated password is shown once, when the install ends (the operator
  // needs it for the first login); a kept one is never shown.
  if (c.Tenant.AdminPassword.empty()) {
    // Sixteen characters, twice the minimum that validatePassword sets for a typed one.
    if (auto st = generateInto(c.Tenant.AdminPassword, 16, "tenant.admin_password"); !st) return st;
    T().Write("\n  Senha do administrador gerada: sera exibida ao final da instalacao.\n");
  } else if (generated_.contains("tenant.admin_password")) {
    // The password is not empty, but the mark says it was generated rather than typed, so the
    // operator is told again that it will be shown.
    T().Write("\n  Senha do administrador gerada anteriormente: sera exibida ao final da instalacao.\n");
  } else {
    T().Write("\n  Senha do administrador existente mantida.\n");
  }

  // The default is no, so Enter keeps the password settled above.
  auto manual = ui::PromptYesNo(T(), "Deseja definir outra senha manualmente", false);
  if (!manual) return Fail(manual.error());
  // askNewSecret gets an empty current value, so the new password must be typed twice and Enter
  // does not keep the old one.
  if (*manual) {
    // A refused password is asked again with the reason; nothing typed so far is lost.
    auto pw = askNewSecret("Senha do administrador (min 8 caracteres)", "", validatePassword);
    if (!pw) return Fail(pw.error());
    c.Tenant.AdminPassword = *pw;
    // Without this, a password typed by the operator would still count as generated, and a second
    // pass through this step would announce that it will be displayed.
    generated_.erase("tenant.admin_password");
  }
  return {};
}

// Collects the URL, threads and ports. The URL is held back until the HTTPS port is known, because
// its port has to agree with that answer.
Status Wizard::stepManager() {
  config::Config& c = *cfg_;
  auto url = ui::PromptString(T(), kManagerURLLabel, c.Manager.BalancerURL, validateURL);
  if (!url) return Fail(url.error());
  auto threads = ui::PromptInt(T(), "Threads do manager", c.Manager.Threads, validateThreads);
  if (!threads) return Fail(threads.error());
  c.Manager.Threads = *threads;
  auto http = ui::PromptInt(T(), "Porta HTTP", c.Manager.HTTPPort, validatePortInt);
  if (!http) return Fail(http.error());
  c.Manager.HTTPPort = *http;
  auto https = ui::PromptInt(T(), "Porta HTTPS", c.Manager.HTTPSPort, validatePortInt);
  if (!https) return Fail(https.error());
  c.Manager.HTTPSPort = *https;

  auto adjusted = rewriteURLPort(*url, c.Manager.HTTPSPort);
  if (!adjusted) return Fail(adjusted.error());
  if (*adjusted != *url) PrintAdjusted(T(), *url, *adjusted);
  c.Manager.BalancerURL = *adjusted;
  // Both addresses take the adjusted URL; changing one alone would leave them on different ports.
  c.Manager.NodeURL = *adjusted;
  return {};
}

// The flag asks for a database name and user in external mode, which applies to PostgreSQL but not
// to Redis. MinIO has its own dialogue because its fields differ.
Status Wizard::stepInfraManager() {
  config::ServicesConfig& s = cfg_->Services;
  if (auto st = promptInfraService("PostgreSQL (Manager)", s.ManagerDB, true); !st) return st;
  if (auto st = promptInfraService("Redis (Manager)", s.ManagerRedis, false); !st) return st;
  return promptInfraMinIO();
}

Status Wizard::stepWorker() {
  config::Config& c = *cfg_;
  // Fills in the manager's URL only when the worker has none, so an address set earlier is offered
  // again instead of being replaced.
  if (!c.Manager.BalancerURL.empty() && c.Worker.ConsoleURL.empty()) c.Worker.ConsoleURL = c.Manager.BalancerURL;
  auto url = ui::PromptString(T(), "URL do manager (para o worker conectar)", c.Worker.ConsoleURL, validateURL);
  if (!url) return Fail(url.error());
  std::string value = *url;
  // With a known HTTPS port the typed URL is moved to it, even if the operator gave another port,
  // and the change is printed. With no positive port the URL is stored as typed.
  if (c.Manager.HTTPSPort > 0) {
    auto adjusted = rewriteURLPort(value, c.Manager.HTTPSPort);
    if (!adjusted) return Fail(adjusted.error());
    if (*adjusted != value) PrintAdjusted(T(), value, *adjusted);
    value = *adjusted;
  }
  c.Worker.ConsoleURL = value;

  // An empty UUID is not asked for: the operator gets a notice and the field stays empty. A stored
  // one is offered for confirmation or correction.
  if (c.Worker.ConsoleUUIDServer.empty()) {
    T().Write("  " + T().WarnMark() + " UUID do servidor sera obtido automaticamente apos o manager iniciar.\n");
    T().Write("    Se estiver instalando apenas o worker, informe manualmente.\n");
  } else {
    auto uuid = ui::PromptString(T(), "UUID do servidor manager", c.Worker.ConsoleUUIDServer, validateUUID);
    if (!uuid) return Fail(uuid.error());
    c.Worker.ConsoleUUIDServer = *uuid;
  }
  auto work = ui::PromptInt(T(), "Work threads", c.Worker.WorkThreads, validateThreads);
  if (!work) return Fail(work.error());
  c.Worker.WorkThreads = *work;
  auto self = ui::PromptInt(T(), "Self threads", c.Worker.SelfThreads, validateThreads);
  if (!self) return Fail(self.error());
  c.Worker.SelfThreads = *self;
  return {};
}

// Separate database and Redis records from the manager's, so the two can run in different modes.
Status Wizard::stepInfraWorker() {
  config::ServicesConfig& s = cfg_->Services;
  if (auto st = promptInfraService("PostgreSQL (Worker)", s.WorkerDB, true); !st) return st;
  return promptInfraService("Redis (Worker)", s.WorkerRedis, false);
}

// The thread count also decides whether printSummary shows the Alert-Report section, which needs a
// value above zero; validateThreads ensures that.
Status Wizard::stepAlertReport() {
  auto threads = ui::PromptInt(T(), "Threads do alert-report", cfg_->AlertReport.Threads, validateThreads);
  if (!threads) return Fail(threads.error());
  cfg_->AlertReport.Threads = *threads;
  return {};
}

Status Wizard::stepInfraAlertReport() {
  return promptInfraService("Redis (Alert-Report)", cfg_->Services.AlertRedis, false);
}

// Standalone database stack: both services are set to local mode without a question, replacing any
// mode stored before. Passwords are generated only where the field is empty.
Status Wizard::stepInfraDatabase() {
  config::ServicesConfig& s = cfg_->Services;
  s.ManagerDB.Mode = config::kModeLocal;
  s.ManagerRedis.Mode = config::kModeLocal;
  // Generated passwords are named, never shown: they stay in the
  // configuration file (0600), where the services read them.
  if (!s.ManagerDB.Password.empty()) {
    T().Write("  Senha PostgreSQL existente mantida.\n");
  } else {
    // The key is written out here but must match what serviceKey builds in infra.cpp, so that
    // switching to an external server later can remove the mark.
    if (auto st = generateInto(s.ManagerDB.Password, 24, "services.manager_db.password"); !st) return st;
    T().Write("  Senha PostgreSQL gerada.\n");
  }
  if (!s.ManagerRedis.Password.empty()) {
    T().Write("  Senha Redis existente mantida.\n");
  } else {
    if (auto st = generateInto(s.ManagerRedis.Password, 24, "services.manager_redis.password"); !st) return st;
    T().Write("  Senha Redis gerada.\n");
  }
  return {};
}

// Counterpart of promptInfraMinIO without the mode question. An existing secret key is kept,
// because generateInto would overwrite it.
Status Wizard::stepInfraS3() {
  config::InfraServiceConfig& m = cfg_->Services.ManagerMinio;
  m.Mode = config::kModeLocal;
  if (!m.SecretKey.empty()) {
    T().Write("  Chave secreta MinIO existente mantida.\n");
    return {};
  }
  if (auto st = generateInto(m.SecretKey, 24, "services.manager_minio.secret_key"); !st) return st;
  T().Write("  Chave secreta MinIO gerada.\n");
  return {};
}

// With no key it generates one straight away. With a key it takes two deliberate answers to reach
// the generation below, since Enter on either question keeps the old one.
Status Wizard::stepCryptKey() {
  config::Config& c = *cfg_;
  if (!c.Crypt.Key.empty()) {
    // Everything stored encrypted depends on this key: Enter keeps it, and a
    // new one is made only when the operator says so twice, told what that
    // means.
    T().Print("Chave de criptografia existente: {}\n", kSecretShown);
    auto keep = ui::PromptYesNo(T(), "Manter chave existente", true);
    if (!keep) return Fail(keep.error());
    if (*keep) {
      T().Write("  Chave de criptografia existente mantida.\n");
      return {};
    }
    auto replace = ui::PromptYesNo(
        T(), "Gerar uma NOVA chave? Os dados ja criptografados com a chave atual ficarao ilegiveis", false);
    if (!replace) return Fail(replace.error());
    if (!*replace) {
      T().Write("  Chave de criptografia existente mantida.\n");
      return {};
    }
  }
  // Reached with an empty key or after both confirmations. The old key is replaced only once the
  // new one exists, so a failing random source leaves it intact.
  auto key = generateCryptKey(random_);
  if (!key) return Fail(key.error());
  c.Crypt.Key = *key;
  generated_.insert("crypt.key");
  T().Write("Chave de criptografia gerada.\n");
  return {};
}

// Collects the whole summary in one string and writes it with a single call. Sections follow what
// the configuration holds, not which steps ran: a worker run also lists the manager if its URL is
// set. The administrator password and the encryption key appear as the constant kSecretShown, not
// as their values.
void Wizard::printSummary() {
  const config::Config& c = *cfg_;
  std::string out;
  auto line = [&out](std::string s) { out += s; };
  // Renders a service as its mode followed by host and port in parentheses.
  auto infra = [](const config::InfraServiceConfig& s) { return fmt::format("{} ({}:{})", s.Mode, s.Host, s.Port); };
  line("\n  --- Plataforma ---\n");
  line(fmt::format("  Imagem Tag:       {}\n", c.Platform.ImageTag));
  line(fmt::format("  VulnDB API:       {}\n", c.Platform.VulnDBAPIURL));
  if (!c.Tenant.Slug.empty()) {
    line("\n  --- Tenant ---\n");
    line(fmt::format("  Slug:             {}\n", c.Tenant.Slug));
    line(fmt::format("  Schema:           tenant_{}\n", c.Tenant.Slug));
    line(fmt::format("  Dominio:          {}\n", config::TenantDomain(c.Tenant.Slug)));
    line(fmt::format("  Admin:            {}\n", c.Tenant.AdminUser));
    line(fmt::format("  Senha:            {}\n", kSecretShown));
  }
  if (!c.Manager.BalancerURL.empty()) {
    line("\n  --- Manager ---\n");
    line(fmt::format("  URL:              {}\n", c.Manager.BalancerURL));
    line(fmt::format("  Portas:           {} (HTTP), {} (HTTPS)\n", c.Manager.HTTPPort, c.Manager.HTTPSPort));
    line(fmt::format("  Threads:          {}\n", c.Manager.Threads));
    line(fmt::format("  DB:               {}\n", infra(c.Services.ManagerDB)));
    line(fmt::format("  Redis:            {}\n", infra(c.Services.ManagerRedis)));
    // MinIO is shown by its endpoint URL instead of host and port.
    line(fmt::format("  MinIO:            {} ({})\n", c.Services.ManagerMinio.Mode, c.Services.ManagerMinio.Endpoint));
  }
  // Either value is enough, so a worker with threads set but no manager URL still appears, with
  // that URL blank.
  if (!c.Worker.ConsoleURL.empty() || c.Worker.WorkThreads > 0) {
    line("\n  --- Worker ---\n");
    line(fmt::format("  Manager URL:      {}\n", c.Worker.ConsoleURL));
    line(fmt::format("  Work Threads:     {}\n", c.Worker.WorkThreads));
    line(fmt::format("  Self Threads:     {}\n", c.Worker.SelfThreads));
    line(fmt::format("  DB:               {}\n", infra(c.Services.WorkerDB)));
    line(fmt::format("  Redis:            {}\n", infra(c.Services.WorkerRedis)));
  }
  if (c.AlertReport.Threads > 0) {
    line("\n  --- Alert-Report ---\n");
    line(fmt::format("  Threads:          {}\n", c.AlertReport.Threads));
    line(fmt::format("  Redis:            {}\n", infra(c.Services.AlertRedis)));
  }
  // By this point both runs have made sure that a key exists, through stepCryptKey or one stored
  // earlier.
  if (!c.Crypt.Key.empty()) {
    line("\n  --- Seguranca ---\n");
    line(fmt::format("  Crypt Key:        {}\n", kSecretShown));
  }
  T().Write(out);
}

}  // namespace qor::wizard
