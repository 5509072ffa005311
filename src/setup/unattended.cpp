#include "setup/unattended.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace qor::setup {

namespace {

bool has(const std::vector<std::string>& stacks, std::string_view s) {
  return std::find(stacks.begin(), stacks.end(), s) != stacks.end();
}

bool tenantStacks(const std::vector<std::string>& stacks) { return has(stacks, "manager") || has(stacks, "worker"); }

struct ServiceUse {
  const char* key;
  config::InfraServiceConfig config::ServicesConfig::*field;
  bool with_db;   // database name and user
  bool is_minio;  // object storage: secret key instead of a password
};

// The infrastructure services each stack's wizard flow configures.
std::vector<ServiceUse> servicesFor(const std::vector<std::string>& stacks) {
  using S = config::ServicesConfig;
  std::vector<ServiceUse> out;
  auto add = [&out](ServiceUse u) {
    for (const auto& x : out) {
      if (x.field == u.field) return;
    }
    out.push_back(u);
  };
  if (has(stacks, "database")) {
    add({"manager_db", &S::ManagerDB, true, false});
    add({"manager_redis", &S::ManagerRedis, false, false});
  }
  if (has(stacks, "s3")) add({"manager_minio", &S::ManagerMinio, false, true});
  if (has(stacks, "manager")) {
    add({"manager_db", &S::ManagerDB, true, false});
    add({"manager_redis", &S::ManagerRedis, false, false});
    add({"manager_minio", &S::ManagerMinio, false, true});
  }
  if (has(stacks, "worker")) {
    add({"worker_db", &S::WorkerDB, true, false});
    add({"worker_redis", &S::WorkerRedis, false, false});
  }
  if (has(stacks, "alert-report")) add({"alert_redis", &S::AlertRedis, false, false});
  return out;
}

// Problems collected in order, one per key: a key the record's own
// validation already reported is not reported again.
class Problems {
 public:
  explicit Problems(std::vector<std::string> base) : list_(std::move(base)) {}

  void Add(const std::string& key, const std::string& text) {
    for (const auto& p : list_) {
      if (p.rfind(key, 0) == 0 && p.size() > key.size() && (p[key.size()] == ' ' || p[key.size()] == ':')) return;
    }
    list_.push_back(fmt::format("{} {}", key, text));
  }
  void Required(const std::string& key, const std::string& value) {
    if (value.empty()) Add(key, "eh obrigatorio");
  }
  // Required, and valid by the wizard's own validator when present.
  void Checked(const std::string& key, const std::string& value, const std::function<Status(const std::string&)>& v) {
    if (value.empty()) {
      Add(key, "eh obrigatorio");
      return;
    }
    if (auto st = v(value); !st) Add(key, "invalido: " + st.error().message());
  }

  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

Status generate(std::string& field, int length, const wizard::RandomSource& random, const std::string& key,
                std::vector<std::string>& done) {
  if (!field.empty()) return {};
  auto pw = wizard::generatePassword(length, random);
  if (!pw) return Fail(Wrapf(pw.error(), "gerando {}: ", key));
  field = *pw;
  done.push_back(key);
  return {};
}

// The URL with the HTTPS port, as the wizard writes it; the same text when
// it cannot be rewritten (validation reports why).
std::string withPort(const std::string& url, int64_t port) {
  if (url.empty() || port < 1 || port > 65535) return url;
  if (!wizard::validateURL(url)) return url;
  auto adjusted = wizard::rewriteURLPort(url, port);
  return adjusted ? *adjusted : url;
}

}  // namespace

Result<std::vector<std::string>> FillGenerated(config::Config& cfg, const std::vector<std::string>& stacks,
                                               const wizard::RandomSource& random) {
  std::vector<std::string> done;
  auto& s = cfg.Services;
  // The standalone stacks always run their services as local containers.
  if (has(stacks, "database")) {
    s.ManagerDB.Mode = config::kModeLocal;
    s.ManagerRedis.Mode = config::kModeLocal;
  }
  if (has(stacks, "s3")) s.ManagerMinio.Mode = config::kModeLocal;

  if (tenantStacks(stacks)) {
    if (auto st = generate(cfg.Tenant.AdminPassword, 16, random, "tenant.admin_password", done); !st) {
      return Fail(st.error());
    }
  }
  if (has(stacks, "manager")) {
    cfg.Manager.BalancerURL = withPort(cfg.Manager.BalancerURL, cfg.Manager.HTTPSPort);
    cfg.Manager.NodeURL = cfg.Manager.BalancerURL;
  }
  if (has(stacks, "worker")) {
    if (cfg.Worker.ConsoleURL.empty()) cfg.Worker.ConsoleURL = cfg.Manager.BalancerURL;
    cfg.Worker.ConsoleURL = withPort(cfg.Worker.ConsoleURL, cfg.Manager.HTTPSPort);
  }
  for (const auto& use : servicesFor(stacks)) {
    auto& svc = s.*use.field;
    if (svc.Mode != config::kModeLocal) continue;  // an external server's credentials are the operator's
    const std::string key = fmt::format("services.{}.{}", use.key, use.is_minio ? "secret_key" : "password");
    if (auto st = generate(use.is_minio ? svc.SecretKey : svc.Password, 24, random, key, done); !st) {
      return Fail(st.error());
    }
  }
  if (cfg.Crypt.Key.empty()) {
    auto key = wizard::generateCryptKey(random);
    if (!key) return Fail(Wrapf(key.error(), "gerando crypt.key: "));
    cfg.Crypt.Key = *key;
    done.emplace_back("crypt.key");
  }
  return done;
}

std::vector<std::string> InheritSecrets(config::Config& cfg, const config::Config& installed) {
  std::vector<std::string> taken;
  auto take = [&taken](std::string& field, const std::string& from, std::string key) {
    if (!field.empty() || from.empty()) return;
    field = from;
    taken.push_back(std::move(key));
  };
  take(cfg.Crypt.Key, installed.Crypt.Key, "crypt.key");
  take(cfg.Tenant.AdminPassword, installed.Tenant.AdminPassword, "tenant.admin_password");
  for (const auto& e : config::kServiceCatalogue) {
    auto& svc = cfg.Services.*e.field;
    const auto& had = installed.Services.*e.field;
    take(svc.Password, had.Password, fmt::format("services.{}.password", e.key));
    take(svc.SecretKey, had.SecretKey, fmt::format("services.{}.secret_key", e.key));
  }
  return taken;
}

std::vector<std::string> UnattendedProblems(const config::Config& cfg, const std::vector<std::string>& stacks) {
  Problems p(config::Problems(cfg));
  if (auto st = config::ValidateImageTag(cfg.Platform.ImageTag); !cfg.Platform.ImageTag.empty() && !st) {
    p.Add("platform.image_tag", "invalida: " + st.error().message());
  }
  p.Checked("platform.vulndb_api_url", cfg.Platform.VulnDBAPIURL, wizard::validateURL);

  if (tenantStacks(stacks)) {
    p.Checked("tenant.slug", cfg.Tenant.Slug, wizard::validateTenantSlug);
    p.Required("tenant.admin_user", cfg.Tenant.AdminUser);
    p.Checked("tenant.admin_password", cfg.Tenant.AdminPassword, wizard::validatePassword);
  }
  if (has(stacks, "manager")) p.Checked("manager.balancer_url", cfg.Manager.BalancerURL, wizard::validateURL);
  if (has(stacks, "worker")) {
    p.Checked("worker.console_url", cfg.Worker.ConsoleURL, wizard::validateURL);
    if (!cfg.Worker.ConsoleUUIDServer.empty()) {
      if (auto st = wizard::validateUUID(cfg.Worker.ConsoleUUIDServer); !st) {
        p.Add("worker.console_uuid_server", "invalido: " + st.error().message());
      }
    }
  }

  for (const auto& use : servicesFor(stacks)) {
    const auto& svc = cfg.Services.*use.field;
    const std::string name = fmt::format("services.{}", use.key);
    if (svc.Mode != config::kModeExternal) continue;
    if (use.is_minio) {
      p.Checked(name + ".endpoint", svc.Endpoint, wizard::validateURL);
      p.Required(name + ".access_key", svc.AccessKey);
      p.Required(name + ".secret_key", svc.SecretKey);
      p.Required(name + ".bucket", svc.Bucket);
      p.Required(name + ".region", svc.Region);
    } else {
      if (use.with_db) {
        p.Required(name + ".name", svc.Name);
        p.Required(name + ".user", svc.User);
      }
      p.Required(name + ".password", svc.Password);
    }
    if (!svc.Host.empty()) {
      if (auto st = wizard::validateHost(svc.Host); !st) p.Add(name + ".host", "invalido: " + st.error().message());
    }
  }
  return p.Take();
}

}  // namespace qor::setup
