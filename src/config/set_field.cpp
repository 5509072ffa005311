// Dotted-key editing of the record (config set KEY VALUE).

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "config/config.hpp"

namespace qor::config {

Result<int64_t> ParseInt64(const std::string& text) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: {}", base::Quote(text), why));
  };
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return fail("invalid syntax");
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return fail("invalid syntax");
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return fail("value out of range");
  return static_cast<int64_t>(v);
}

namespace {

std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  for (auto& p : base::Split(key, '.'))
    if (!p.empty()) parts.push_back(p);
  return parts;
}

Status setInt(int64_t& field, const std::string& value) {
  auto v = ParseInt64(value);
  if (!v) return Fail(Wrapf(v.error(), "valor deve ser numerico: "));
  field = *v;
  return {};
}

Status setCryptField(CryptConfig& s, const std::string& field, const std::string& value) {
  if (field == "key") {
    s.Key = value;
    return {};
  }
  return Fail(Errorf("campo desconhecido: crypt.{}", field));
}

Status setPlatformField(PlatformConfig& s, const std::string& field, const std::string& value) {
  if (field == "image_tag")
    s.ImageTag = value;
  else if (field == "registry") {
    // Empty goes back to the default registry.
    if (!value.empty()) {
      if (auto st = ValidateRegistry(value); !st) return Fail(Wrapf(st.error(), "registry invalido: "));
    }
    s.Registry = value;
  } else if (field == "vulndb_api_url")
    s.VulnDBAPIURL = value;
  else
    return Fail(Errorf("campo desconhecido: platform.{}", field));
  return {};
}

Status setManagerField(ManagerConfig& s, const std::string& field, const std::string& value) {
  if (field == "balancer_url")
    s.BalancerURL = value;
  else if (field == "node_url")
    s.NodeURL = value;
  else if (field == "threads")
    return setInt(s.Threads, value);
  else if (field == "http_port")
    return setInt(s.HTTPPort, value);
  else if (field == "https_port")
    return setInt(s.HTTPSPort, value);
  else
    return Fail(Errorf("campo desconhecido: manager.{}", field));
  return {};
}

Status setWorkerField(WorkerConfig& s, const std::string& field, const std::string& value) {
  if (field == "console_url")
    s.ConsoleURL = value;
  else if (field == "console_uuid_server")
    s.ConsoleUUIDServer = value;
  else if (field == "work_threads")
    return setInt(s.WorkThreads, value);
  else if (field == "self_threads")
    return setInt(s.SelfThreads, value);
  else
    return Fail(Errorf("campo desconhecido: worker.{}", field));
  return {};
}

Status setAlertReportField(AlertReportConfig& s, const std::string& field, const std::string& value) {
  if (field == "threads") return setInt(s.Threads, value);
  return Fail(Errorf("campo desconhecido: alert_report.{}", field));
}

Status setServiceField(ServicesConfig& services, const std::string& service, const std::string& field,
                       const std::string& value) {
  InfraServiceConfig* s = nullptr;
  for (const auto& e : kServiceCatalogue)
    if (service == e.key) s = &(services.*e.field);
  if (s == nullptr) return Fail(Errorf("servico desconhecido: {}", service));
  if (field == "mode") {
    if (value != kModeLocal && value != kModeExternal) return Fail(Error("mode deve ser 'local' ou 'external'"));
    s->Mode = value;
  } else if (field == "host")
    s->Host = value;
  else if (field == "port")
    return setInt(s->Port, value);
  else if (field == "name")
    s->Name = value;
  else if (field == "user")
    s->User = value;
  else if (field == "password")
    s->Password = value;
  else if (field == "access_key")
    s->AccessKey = value;
  else if (field == "secret_key")
    s->SecretKey = value;
  else if (field == "bucket")
    s->Bucket = value;
  else if (field == "region")
    s->Region = value;
  else if (field == "endpoint")
    s->Endpoint = value;
  else
    return Fail(Errorf("campo desconhecido: services.{}.{}", service, field));
  return {};
}

}  // namespace

std::vector<std::string> SplitKey(const std::string& key) { return splitKey(key); }

std::vector<std::string> SettableKeys() {
  std::vector<std::string> keys = {"crypt.key",
                                   "platform.image_tag",
                                   "platform.registry",
                                   "platform.vulndb_api_url",
                                   "manager.balancer_url",
                                   "manager.node_url",
                                   "manager.threads",
                                   "manager.http_port",
                                   "manager.https_port",
                                   "worker.console_url",
                                   "worker.console_uuid_server",
                                   "worker.work_threads",
                                   "worker.self_threads",
                                   "alert_report.threads"};
  for (const auto& e : kServiceCatalogue) {
    for (const char* field : {"mode", "host", "port", "name", "user", "password", "access_key", "secret_key", "bucket",
                              "region", "endpoint"}) {
      keys.push_back(fmt::format("services.{}.{}", e.key, field));
    }
  }
  return keys;
}

Status SetField(Config& cfg, const std::string& key, const std::string& value) {
  auto parts = splitKey(key);
  if (parts.size() < 2) return Fail(Error("chave invalida: use notacao de ponto (ex: manager.threads)"));
  if (auto st = CheckNoControlCharacters(value); !st) return st;
  const std::string& section = parts[0];
  if (section == "crypt") return setCryptField(cfg.Crypt, parts[1], value);
  if (section == "platform") return setPlatformField(cfg.Platform, parts[1], value);
  if (section == "manager") return setManagerField(cfg.Manager, parts[1], value);
  if (section == "worker") return setWorkerField(cfg.Worker, parts[1], value);
  if (section == "alert_report") return setAlertReportField(cfg.AlertReport, parts[1], value);
  if (section == "services") {
    if (parts.size() < 3) return Fail(Error("use services.<servico>.<campo>"));
    return setServiceField(cfg.Services, parts[1], parts[2], value);
  }
  return Fail(Errorf("secao desconhecida: {}", section));
}

}  // namespace qor::config
