// The table of the configuration file's keys, and the rules that keep
// control characters and bytes that are not UTF-8 out of the values config
// set writes.

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "config/config.hpp"

namespace qor::config {

namespace {

// The member `field` of the section `section` of a record.
template <class S, class T>
std::function<T*(Config&)> in(S Config::*section, T S::*field) {
  return [section, field](Config& c) { return &(c.*section.*field); };
}

// The member `field` of one infrastructure service.
template <class T>
std::function<T*(Config&)> inService(InfraServiceConfig ServicesConfig::*service, T InfraServiceConfig::*field) {
  return [service, field](Config& c) { return &(c.Services.*service.*field); };
}

Status checkImageTag(const std::string& value) { return ValidateImageTag(value); }

// Only a key of the form the tool generates: anything shorter or typed by
// hand is far weaker, and a mistyped key is not noticed until the data
// encrypted with it cannot be read.
Status checkCryptKey(const std::string& value) {
  if (IsGeneratedCryptKey(value)) return {};
  return Fail(
      Errorf("a chave deve ter exatamente {} caracteres hexadecimais minusculos (0-9, a-f), como a que o qorctl gera "
             "(ex: openssl rand -hex 32 | qorctl config set crypt.key -)",
             kCryptKeyLength));
}

// Empty goes back to the default registry.
Status checkRegistry(const std::string& value) {
  if (value.empty()) return {};
  if (auto st = ValidateRegistry(value); !st) return Fail(Wrapf(st.error(), "registry invalido: "));
  return {};
}

Status checkOrchestrator(const std::string& value) {
  if (value != kOrchestratorCompose && value != kOrchestratorSwarm) {
    return Fail(Error("orchestrator deve ser 'compose' ou 'swarm'"));
  }
  return {};
}

// Any number config set would store is first a number: the rule that it is
// at least 1 is the record's own (Problems).
Status checkReplicas(const std::string& value) {
  auto n = ParseInt64(value);
  if (!n) return Fail(Wrapf(n.error(), "valor deve ser numerico: "));
  if (*n < 1) return Fail(Error("replicas deve ser >= 1"));
  return {};
}

Status checkMode(const std::string& value) {
  if (value != kModeLocal && value != kModeExternal) return Fail(Error("mode deve ser 'local' ou 'external'"));
  return {};
}

std::vector<Key> buildKeys() {
  constexpr KeyKind kInt = KeyKind::Integer;
  std::vector<Key> keys = {
      {.name = "version", .settable = false, .text = [](Config& c) { return &c.Version; }},
      {.name = "crypt.key",
       .secret = true,
       .prefix_shown = true,
       .check = checkCryptKey,
       .text = in(&Config::Crypt, &CryptConfig::Key)},
      {.name = "platform.image_tag", .check = checkImageTag, .text = in(&Config::Platform, &PlatformConfig::ImageTag)},
      // Empty means the default registry: a file written before the key
      // existed reads and saves unchanged.
      {.name = "platform.registry",
       .omit_empty = true,
       .check = checkRegistry,
       .text = in(&Config::Platform, &PlatformConfig::Registry)},
      {.name = "platform.vulndb_api_url", .text = in(&Config::Platform, &PlatformConfig::VulnDBAPIURL)},
      // Left out at its default: a single-host install writes the file it
      // always wrote.
      {.name = "platform.orchestrator",
       .omit_empty = true,
       .check = checkOrchestrator,
       .text = in(&Config::Platform, &PlatformConfig::Orchestrator)},
      // The tenant's keys change only until an install has created the tenant.
      {.name = "tenant.slug", .until_tenant = true, .text = in(&Config::Tenant, &TenantConfig::Slug)},
      {.name = "tenant.admin_user", .until_tenant = true, .text = in(&Config::Tenant, &TenantConfig::AdminUser)},
      {.name = "tenant.admin_password",
       .secret = true,
       .until_tenant = true,
       .text = in(&Config::Tenant, &TenantConfig::AdminPassword)},
      {.name = "manager.balancer_url", .text = in(&Config::Manager, &ManagerConfig::BalancerURL)},
      {.name = "manager.node_url", .text = in(&Config::Manager, &ManagerConfig::NodeURL)},
      {.name = "manager.threads", .kind = kInt, .number = in(&Config::Manager, &ManagerConfig::Threads)},
      {.name = "manager.http_port", .kind = kInt, .number = in(&Config::Manager, &ManagerConfig::HTTPPort)},
      {.name = "manager.https_port", .kind = kInt, .number = in(&Config::Manager, &ManagerConfig::HTTPSPort)},
      {.name = "worker.console_url", .text = in(&Config::Worker, &WorkerConfig::ConsoleURL)},
      {.name = "worker.console_uuid_server", .text = in(&Config::Worker, &WorkerConfig::ConsoleUUIDServer)},
      {.name = "worker.work_threads", .kind = kInt, .number = in(&Config::Worker, &WorkerConfig::WorkThreads)},
      {.name = "worker.self_threads", .kind = kInt, .number = in(&Config::Worker, &WorkerConfig::SelfThreads)},
      {.name = "worker.replicas",
       .kind = kInt,
       .omit_empty = true,
       .check = checkReplicas,
       .number = in(&Config::Worker, &WorkerConfig::Replicas)},
      {.name = "alert_report.threads", .kind = kInt, .number = in(&Config::AlertReport, &AlertReportConfig::Threads)},
  };
  using S = InfraServiceConfig;
  for (const auto& e : kServiceCatalogue) {
    const std::string p = fmt::format("services.{}.", e.key);
    const auto svc = e.field;
    // mode, host and port are always written; the rest only when set.
    std::vector<Key> rows = {
        {.name = p + "mode", .check = checkMode, .text = inService(svc, &S::Mode)},
        {.name = p + "host", .text = inService(svc, &S::Host)},
        {.name = p + "port", .kind = kInt, .number = inService(svc, &S::Port)},
        {.name = p + "name", .omit_empty = true, .text = inService(svc, &S::Name)},
        {.name = p + "user", .omit_empty = true, .text = inService(svc, &S::User)},
        {.name = p + "password", .secret = true, .omit_empty = true, .text = inService(svc, &S::Password)},
        {.name = p + "access_key", .omit_empty = true, .text = inService(svc, &S::AccessKey)},
        {.name = p + "secret_key", .secret = true, .omit_empty = true, .text = inService(svc, &S::SecretKey)},
        {.name = p + "bucket", .omit_empty = true, .text = inService(svc, &S::Bucket)},
        {.name = p + "region", .omit_empty = true, .text = inService(svc, &S::Region)},
        {.name = p + "endpoint", .omit_empty = true, .text = inService(svc, &S::Endpoint)},
    };
    for (auto& r : rows) keys.push_back(std::move(r));
  }
  return keys;
}

// The record type of each mapping, as the reader's messages name it.
struct Section {
  std::string_view path;
  std::string_view type;
};
constexpr Section kSections[] = {
    {"", "config.Config"},
    {"crypt", "config.CryptConfig"},
    {"platform", "config.PlatformConfig"},
    {"tenant", "config.TenantConfig"},
    {"manager", "config.ManagerConfig"},
    {"worker", "config.WorkerConfig"},
    {"alert_report", "config.AlertReportConfig"},
    {"services", "config.ServicesConfig"},
    {"services.*", "config.InfraServiceConfig"},
};

// The first part of a dotted name.
std::string_view sectionOf(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = buildKeys();
  return keys;
}

const Key* FindKey(std::string_view name) {
  for (const auto& k : Keys()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string SectionType(std::string_view path) {
  for (const auto& s : kSections) {
    if (s.path == path) return std::string(s.type);
  }
  // A mapping below a section: one of the services.
  const auto dot = path.find('.');
  if (dot != std::string_view::npos) {
    const std::string wildcard = fmt::format("{}.*", path.substr(0, dot));
    for (const auto& s : kSections) {
      if (s.path == wildcard) return std::string(s.type);
    }
  }
  return "config.Config";
}

Result<const Key*> FindSettableKey(const std::string& key) {
  const auto parts = SplitKey(key);
  if (parts.size() < 2) return Fail(Error("chave invalida: use notacao de ponto (ex: manager.threads)"));
  const std::string& section = parts[0];
  // The settable keys of the section; a section's keys are all as deep.
  std::vector<const Key*> rows;
  for (const auto& k : Keys()) {
    if (k.settable && sectionOf(k.name) == section) rows.push_back(&k);
  }
  if (rows.empty()) return Fail(Errorf("secao desconhecida: {}", section));
  const size_t depth = SplitKey(rows.front()->name).size();
  if (parts.size() < depth) return Fail(Errorf("use {}.<servico>.<campo>", section));
  const std::string name = base::Join(std::vector<std::string>(parts.begin(), parts.begin() + depth), ".");
  if (depth > 2) {
    const std::string group = parts[0] + "." + parts[1] + ".";
    if (std::none_of(rows.begin(), rows.end(), [&](const Key* k) { return k->name.starts_with(group); })) {
      return Fail(Errorf("servico desconhecido: {}", parts[1]));
    }
  }
  for (const Key* k : rows) {
    if (k->name == name) return k;
  }
  return Fail(Errorf("campo desconhecido: {}", name));
}

std::vector<std::string> SettableKeys() {
  std::vector<std::string> out;
  for (const auto& k : Keys()) {
    if (k.settable) out.push_back(k.name);
  }
  return out;
}

std::vector<std::string> GettableKeys() {
  std::vector<std::string> out;
  for (const auto& k : Keys()) out.push_back(k.name);
  return out;
}

std::string SettableKeysHelp() {
  // The settable keys by section, in file order.
  std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> sections;
  for (const auto& k : Keys()) {
    if (!k.settable) continue;
    auto parts = SplitKey(k.name);
    if (sections.empty() || sections.back().first != parts[0]) sections.push_back({parts[0], {}});
    sections.back().second.push_back(std::move(parts));
  }
  // A section of plain keys is listed whole on its line; the keys of the
  // services once, by the names of the services and of the fields.
  std::string out;
  for (const auto& [section, keys] : sections) {
    std::vector<std::string> names, groups, fields;
    auto add = [](std::vector<std::string>& list, const std::string& word) {
      if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
    };
    for (const auto& parts : keys) {
      if (parts.size() == 2) {
        names.push_back(base::Join(parts, "."));
      } else {
        add(groups, parts[1]);
        add(fields, parts[2]);
      }
    }
    if (!names.empty()) out += fmt::format("  {}\n", base::Join(names, ", "));
    if (!groups.empty()) {
      out += fmt::format("  {}.<servico>.<campo>\n    servico: {}\n    campo: {}\n", section, base::Join(groups, ", "),
                         base::Join(fields, ", "));
    }
  }
  return out;
}

bool IsGeneratedCryptKey(std::string_view key) {
  return key.size() == kCryptKeyLength &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

std::optional<size_t> InvalidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return i;
    }
    if (i + len > text.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past Unicode's last.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return i;
    i += len;
  }
  return std::nullopt;
}

Status CheckUTF8(std::string_view value) {
  if (auto at = InvalidUTF8(value)) {
    return Fail(Errorf("o valor contem um byte que nao e UTF-8 (0x{:02x}); so texto UTF-8 valido e aceito",
                       static_cast<unsigned char>(value[*at])));
  }
  return {};
}

}  // namespace qor::config
