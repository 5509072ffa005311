// Infrastructure dialogues: local container or external server, with a
// connection test and a retry for an external one.

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "ui/prompt.hpp"
#include "ui/spinner.hpp"
#include "wizard/wizard.hpp"

namespace qor::wizard {

namespace {

constexpr const char* kRetryLabel = "Tentar novamente com outros valores";
constexpr const char* kEndpointLabel = "Endpoint S3 (ex: http://minio.exemplo.com:9000)";

// Asks one text field into `field`; the default is its current value.
Status AskString(base::Terminal& t, const std::string& label, std::string& field, ui::StringValidator v) {
  auto a = ui::PromptString(t, label, field, std::move(v));
  if (!a) return Fail(a.error());
  field = *a;
  return {};
}

Status AskPassword(base::Terminal& t, const std::string& label, std::string& field) {
  auto a = ui::PromptPassword(t, label, field);
  if (!a) return Fail(a.error());
  field = *a;
  return {};
}

Status AskPort(base::Terminal& t, const std::string& label, int64_t& field) {
  auto a = ui::PromptInt(t, label, field, validatePortInt);
  if (!a) return Fail(a.error());
  field = *a;
  return {};
}

}  // namespace

Status Wizard::promptInfraService(const std::string& label, config::InfraServiceConfig& svc, bool with_db) {
  auto mode = ui::PromptInfraMode(T(), label);
  if (!mode) return Fail(mode.error());
  svc.Mode = *mode;
  if (svc.Mode == config::kModeExternal) return promptExternalService(label, svc, with_db);
  if (svc.Password.empty()) {
    auto pw = generatePassword(24, random_);
    if (!pw) return Fail(pw.error());
    svc.Password = *pw;
    T().Print("  Senha gerada automaticamente para {}\n", label);
  }
  return {};
}

Status Wizard::promptExternalService(const std::string& label, config::InfraServiceConfig& svc, bool with_db) {
  for (;;) {
    if (auto st = AskString(T(), fmt::format("{} — Host", label), svc.Host, validateHost); !st) return st;
    if (auto st = AskPort(T(), fmt::format("{} — Porta", label), svc.Port); !st) return st;
    if (with_db) {
      if (auto st = AskString(T(), fmt::format("{} — Nome do banco", label), svc.Name, validateNotEmpty); !st) return st;
      if (auto st = AskString(T(), fmt::format("{} — Usuario", label), svc.User, validateNotEmpty); !st) return st;
    }
    if (auto st = AskPassword(T(), fmt::format("{} — Senha", label), svc.Password); !st) return st;

    ui::Spinner sp(fmt::format("Testando conexao com {} em {}:{}...", label, svc.Host, svc.Port), T());
    sp.Start();
    auto conn = testTCPConnection(svc.Host, svc.Port, connect_limit_);
    sp.Stop(static_cast<bool>(conn));
    if (conn) return {};
    logger().Warn("teste de conexao falhou", {{"service", label}, {"error", conn.error()}});
    T().Print("\n  \033[31mErro:\033[0m {}\n\n", conn.error());
    if (!ui::PromptConfirm(T(), kRetryLabel)) return Fail(Errorf("conexao com {} falhou e usuario cancelou", label));
  }
}

Status Wizard::promptInfraMinIO() {
  config::InfraServiceConfig& m = cfg_->Services.ManagerMinio;
  auto mode = ui::PromptInfraMode(T(), "MinIO/S3 (Manager)");
  if (!mode) return Fail(mode.error());
  m.Mode = *mode;
  if (m.Mode == config::kModeExternal) return promptExternalMinIO();
  if (m.SecretKey.empty()) {
    auto key = generatePassword(24, random_);
    if (!key) return Fail(key.error());
    m.SecretKey = *key;
    T().Write("  Chave secreta do MinIO gerada automaticamente\n");
  }
  return {};
}

Status Wizard::promptExternalMinIO() {
  config::InfraServiceConfig& m = cfg_->Services.ManagerMinio;
  for (;;) {
    if (auto st = AskString(T(), kEndpointLabel, m.Endpoint, validateURL); !st) return st;
    if (auto st = AskString(T(), "Access Key", m.AccessKey, validateNotEmpty); !st) return st;
    if (auto st = AskPassword(T(), "Secret Key", m.SecretKey); !st) return st;
    if (auto st = AskString(T(), "Nome do bucket", m.Bucket, validateNotEmpty); !st) return st;
    if (auto st = AskString(T(), "Regiao", m.Region, validateNotEmpty); !st) return st;
    if (auto st = AskString(T(), "Host (para env vars)", m.Host, validateHost); !st) return st;
    if (auto st = AskPort(T(), "Porta", m.Port); !st) return st;

    ui::Spinner sp(fmt::format("Testando conexao com MinIO em {}:{}...", m.Host, m.Port), T());
    sp.Start();
    auto conn = testTCPConnection(m.Host, m.Port, connect_limit_);
    sp.Stop(static_cast<bool>(conn));
    if (conn) return {};
    logger().Warn("teste de conexao falhou", {{"service", "MinIO"}, {"error", conn.error()}});
    T().Print("\n  \033[31mErro:\033[0m {}\n\n", conn.error());
    if (!ui::PromptConfirm(T(), kRetryLabel)) return Fail(Error("conexao com MinIO falhou e usuario cancelou"));
  }
}

}  // namespace qor::wizard
