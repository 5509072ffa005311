// Every value of the record by its dotted key, and the rule that keeps
// control characters out of all of them.

#include <fmt/format.h>

#include "config/config.hpp"

namespace qor::config {

std::vector<FieldView> Fields(const Config& c) {
  std::vector<FieldView> out;
  auto text = [&out](std::string key, const std::string& v, bool secret = false) {
    out.push_back(FieldView{std::move(key), &v, nullptr, secret});
  };
  auto number = [&out](std::string key, const int64_t& v) {
    out.push_back(FieldView{std::move(key), nullptr, &v, false});
  };
  text("version", c.Version);
  text("crypt.key", c.Crypt.Key, true);
  text("platform.image_tag", c.Platform.ImageTag);
  text("platform.registry", c.Platform.Registry);
  text("platform.vulndb_api_url", c.Platform.VulnDBAPIURL);
  text("tenant.slug", c.Tenant.Slug);
  text("tenant.admin_user", c.Tenant.AdminUser);
  text("tenant.admin_password", c.Tenant.AdminPassword, true);
  text("manager.balancer_url", c.Manager.BalancerURL);
  text("manager.node_url", c.Manager.NodeURL);
  number("manager.threads", c.Manager.Threads);
  number("manager.http_port", c.Manager.HTTPPort);
  number("manager.https_port", c.Manager.HTTPSPort);
  text("worker.console_url", c.Worker.ConsoleURL);
  text("worker.console_uuid_server", c.Worker.ConsoleUUIDServer);
  number("worker.work_threads", c.Worker.WorkThreads);
  number("worker.self_threads", c.Worker.SelfThreads);
  number("alert_report.threads", c.AlertReport.Threads);
  for (const auto& e : kServiceCatalogue) {
    const InfraServiceConfig& s = c.Services.*e.field;
    const std::string p = fmt::format("services.{}.", e.key);
    text(p + "mode", s.Mode);
    text(p + "host", s.Host);
    number(p + "port", s.Port);
    text(p + "name", s.Name);
    text(p + "user", s.User);
    text(p + "password", s.Password, true);
    text(p + "access_key", s.AccessKey);
    text(p + "secret_key", s.SecretKey, true);
    text(p + "bucket", s.Bucket);
    text(p + "region", s.Region);
    text(p + "endpoint", s.Endpoint);
  }
  return out;
}

std::vector<std::string> GettableKeys() {
  const Config c = NewDefault();
  std::vector<std::string> out;
  for (const auto& f : Fields(c)) out.push_back(f.key);
  return out;
}

std::optional<unsigned char> ControlCharacter(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return ch;
  }
  return std::nullopt;
}

Status CheckNoControlCharacters(std::string_view value) {
  if (auto ch = ControlCharacter(value)) {
    return Fail(Errorf(
        "o valor contem um caractere de controle (0x{:02x}); quebras de linha, tabulacoes e outros caracteres de "
        "controle nao sao aceitos",
        *ch));
  }
  return {};
}

}  // namespace qor::config
