// Infrastructure dialogues: local container or external server, with a
// connection test and a retry for an external one.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"
#include "wizard/wizard.hpp"

namespace qor::wizard {

namespace {

// Question shown above the three ways out of a failed connection test.
constexpr const char* kAfterFailureLabel = "O que deseja fazer?";
// The order is a contract with continueAfterFailure, which reads the answer by index: 0 retries, 1
// goes on untested and anything else cancels. Moving an entry changes what it does unless the
// comparisons there move with it.
const std::vector<std::string>& afterFailureChoices() {
  static const std::vector<std::string> kChoices = {
      "Tentar novamente com outros valores",
      "Continuar sem testar a conexao (o servidor pode ainda nao estar acessivel daqui)",
      "Cancelar a instalacao",
  };
  return kChoices;
}

// After a failed connection test: retry (false), go on without the test
// (true), or give up (an error naming `what`).
Result<bool> continueAfterFailure(base::Terminal& t, log::Logger& logger, const std::string& what) {
  // A prompt that fails is passed on with its own error, so it stays distinct from the operator
  // choosing to cancel, which names the service.
  auto choice = ui::PromptSelect(t, kAfterFailureLabel, afterFailureChoices());
  if (!choice) return Fail(choice.error());
  if (*choice == 0) return false;
  if (*choice == 1) {
    logger.Warn("continuando sem teste de conexao", {{"service", what}});
    t.Print("  {} {} configurado sem teste de conexao.\n", t.WarnMark(), what);
    return true;
  }
  return Fail(Errorf("conexao com {} falhou e usuario cancelou", what));
}
constexpr const char* kEndpointLabel = "Endpoint S3 (ex: http://minio.exemplo.com:9000)";

// Asks one text field into `field`; the default is its current value.
Status AskString(base::Terminal& t, const std::string& label, std::string& field, ui::StringValidator v) {
  // The field is written after the prompt has succeeded, so a failed prompt leaves the earlier
  // value in place. On a retry that value is the default offered.
  auto a = ui::PromptString(t, label, field, std::move(v));
  if (!a) return Fail(a.error());
  field = *a;
  return {};
}

// Integer twin of AskString: validatePortInt limits the answer to 1 to 65535, and the field
// changes only on success.
Status AskPort(base::Terminal& t, const std::string& label, int64_t& field) {
  auto a = ui::PromptInt(t, label, field, validatePortInt);
  if (!a) return Fail(a.error());
  field = *a;
  return {};
}

// "services.manager_db" for the record's ManagerDB.
std::string serviceKey(config::ServicesConfig& all, const config::InfraServiceConfig& svc) {
  // Matches by address, not by content: `svc` must be a reference to a member of `all` itself. A
  // copy with equal values would match no row and yield "services.?", and the key stored in
  // generated_ would then name no service.
  for (const auto& e : config::kServiceCatalogue) {
    if (&(all.*e.field) == &svc) return std::string("services.") + e.key;
  }
  return "services.?";
}

}  // namespace

// Asks for the mode and stores it at once, then splits: external mode asks for every value, any
// other mode needs just a password. `with_db` matters for external mode alone, where it adds the
// database name and user.
Status Wizard::promptInfraService(const std::string& label, config::InfraServiceConfig& svc, bool with_db) {
  // The list starts on the mode in use, so Enter changes nothing on a re-run.
  auto mode = ui::PromptInfraMode(T(), label, svc.Mode);
  if (!mode) return Fail(mode.error());
  svc.Mode = *mode;
  if (svc.Mode == config::kModeExternal) return promptExternalService(label, svc, with_db);
  // The data already stored depends on an existing password: it is kept.
  if (!svc.Password.empty()) {
    T().Print("  Senha existente de {} mantida\n", label);
    return {};
  }
  // Generates 24 characters and records the key in generated_. promptExternalService builds the
  // same key to take the mark away, so both must use the ".password" suffix.
  if (auto st = generateInto(svc.Password, 24, serviceKey(cfg_->Services, svc) + ".password"); !st) return st;
  T().Print("  Senha gerada automaticamente para {}\n", label);
  return {};
}

// Asks, tests and asks again until a test passes, the operator goes on without one, or an error
// ends the loop. Each accepted answer goes straight into `svc`, so a retry offers the last values
// as defaults, and a cancelled run leaves them in the configuration.
Status Wizard::promptExternalService(const std::string& label, config::InfraServiceConfig& svc, bool with_db) {
  for (;;) {
    if (auto st = AskString(T(), fmt::format("{} — Host", label), svc.Host, validateHost); !st) return st;
    if (auto st = AskPort(T(), fmt::format("{} — Porta", label), svc.Port); !st) return st;
    if (with_db) {
      if (auto st = AskString(T(), fmt::format("{} — Nome do banco", label), svc.Name, validateNotEmpty); !st)
        return st;
      if (auto st = AskString(T(), fmt::format("{} — Usuario", label), svc.User, validateNotEmpty); !st) return st;
    }
    // The current password is the default: Enter keeps it; a new one is typed twice.
    auto pw = askNewSecret(fmt::format("{} — Senha", label), svc.Password);
    if (!pw) return Fail(pw.error());
    // The comparison must come before the assignment below, while svc.Password still holds the old
    // value. A password typed by the operator is no longer a generated one, so its mark goes.
    if (*pw != svc.Password) generated_.erase(serviceKey(cfg_->Services, svc) + ".password");
    svc.Password = *pw;

    // Built anew on each round, because the message carries the host and port just entered.
    ui::Spinner sp(fmt::format("Testando conexao com {} em {}:{}...", label, svc.Host, svc.Port), T());
    sp.Start();
    // Runs on this thread while the spinner draws on its own.
    auto conn = net::TestTCPConnection(svc.Host, svc.Port, connect_limit_);
    // Stopped before anything else is printed, so the line with the tick or cross comes first and
    // the error text follows it.
    sp.Stop(static_cast<bool>(conn));
    if (conn) return {};
    logger().Warn("teste de conexao falhou", {{"service", label}, {"error", conn.error()}});
    T().Print("\n  {} {}\n\n", T().Styled(base::Style::Failure, "Erro:"), conn.error());
    // Three outcomes: an error ends the wizard step, true accepts the untested values, and false
    // falls through to another round of questions.
    auto go_on = continueAfterFailure(T(), logger(), label);
    if (!go_on) return Fail(go_on.error());
    if (*go_on) return {};
  }
}

// Same split as promptInfraService, but the secret kept or generated here is SecretKey rather than
// Password.
Status Wizard::promptInfraMinIO() {
  config::InfraServiceConfig& m = cfg_->Services.ManagerMinio;
  auto mode = ui::PromptInfraMode(T(), "MinIO/S3 (Manager)", m.Mode);
  if (!mode) return Fail(mode.error());
  m.Mode = *mode;
  if (m.Mode == config::kModeExternal) return promptExternalMinIO();
  if (!m.SecretKey.empty()) {
    T().Write("  Chave secreta do MinIO existente mantida\n");
    return {};
  }
  if (auto st = generateInto(m.SecretKey, 24, "services.manager_minio.secret_key"); !st) return st;
  T().Write("  Chave secreta do MinIO gerada automaticamente\n");
  return {};
}

// Same loop as promptExternalService with the S3 fields added. The connection test uses Host and
// Port, which are asked separately from the endpoint URL.
Status Wizard::promptExternalMinIO() {
  config::InfraServiceConfig& m = cfg_->Services.ManagerMinio;
  for (;;) {
    if (auto st = AskString(T(), kEndpointLabel, m.Endpoint, validateURL); !st) return st;
    if (auto st = AskString(T(), "Access Key", m.AccessKey, validateNotEmpty); !st) return st;
    auto secret = askNewSecret("Secret Key", m.SecretKey);
    if (!secret) return Fail(secret.error());
    // The literal must equal the one given to generateInto in promptInfraMinIO and stepInfraS3, or
    // the mark of a replaced key would stay behind.
    if (*secret != m.SecretKey) generated_.erase("services.manager_minio.secret_key");
    m.SecretKey = *secret;
    if (auto st = AskString(T(), "Nome do bucket", m.Bucket, validateNotEmpty); !st) return st;
    if (auto st = AskString(T(), "Regiao", m.Region, validateNotEmpty); !st) return st;
    if (auto st = AskString(T(), "Host (para env vars)", m.Host, validateHost); !st) return st;
    if (auto st = AskPort(T(), "Porta", m.Port); !st) return st;

    ui::Spinner sp(fmt::format("Testando conexao com MinIO em {}:{}...", m.Host, m.Port), T());
    sp.Start();
    auto conn = net::TestTCPConnection(m.Host, m.Port, connect_limit_);
    sp.Stop(static_cast<bool>(conn));
    if (conn) return {};
    logger().Warn("teste de conexao falhou", {{"service", "MinIO"}, {"error", conn.error()}});
    T().Print("\n  {} {}\n\n", T().Styled(base::Style::Failure, "Erro:"), conn.error());
    auto go_on = continueAfterFailure(T(), logger(), "MinIO");
    if (!go_on) return Fail(go_on.error());
    if (*go_on) return {};
  }
}

}  // namespace qor::wizard
