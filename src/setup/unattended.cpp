/*
 * Completes and checks a configuration record for an installation where nobody answers the wizard.
 * Stack names are resolved to catalogue rows, and these decide whether tenant data is needed,
 * which data services count and which per-stack rules run. InheritSecrets and FillGenerated write
 * secrets only into empty fields, so inheriting must come first, or fresh passwords would keep the
 * installed ones out. UnattendedProblems changes nothing and belongs last, since it reports
 * secrets that are still empty.
 */
#include "setup/unattended.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/stacks.hpp"

namespace qor::setup {

namespace {

// The catalogue rows of `stacks`, in the catalogue's order.
std::vector<const base::StackEntry*> rowsOf(const std::vector<std::string>& stacks) {
  // A name the catalogue lacks is dropped silently, and a name given twice yields one row. The
  // pointers refer to the catalogue's own entries, which must outlive the result.
  std::vector<const base::StackEntry*> out;
  for (const auto& e : base::Stacks().All()) {
    if (std::find(stacks.begin(), stacks.end(), e.Stack) != stacks.end()) out.push_back(&e);
  }
  return out;
}

bool tenantStacks(const std::vector<const base::StackEntry*>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const base::StackEntry* e) { return e->NeedsTenant; });
}

struct ServiceUse {
  std::string_view key;
  // A pointer to member, so that one entry selects the service both in the record FillGenerated
  // changes and in the const one UnattendedProblems reads.
  config::InfraServiceConfig config::ServicesConfig::*field;
  bool with_db;   // database name and user
  bool is_minio;  // object storage: secret key instead of a password
};

// The infrastructure services each stack's wizard flow configures: the data
// services of every row, each once.
std::vector<ServiceUse> servicesFor(const std::vector<const base::StackEntry*>& rows) {
  std::vector<ServiceUse> out;
  for (const auto* e : rows) {
    for (const auto& d : e->Data) {
      auto field = config::ServiceField(d.Service);
      if (field == nullptr) continue;
      // Services are told apart by their configuration field. When two stacks share one, the first
      // row's entry stays and its Kind sets the flags.
      const bool seen = std::any_of(out.begin(), out.end(), [field](const ServiceUse& u) { return u.field == field; });
      if (!seen) out.push_back({d.Service, field, d.Kind == base::DataKind::Postgres, d.Kind == base::DataKind::Minio});
    }
  }
  return out;
}

// Problems collected in order, one per key: a key the record's own
// validation already reported is not reported again.
class Problems {
 public:
  explicit Problems(std::vector<std::string> base) : list_(std::move(base)) {}

  void Add(const std::string& key, const std::string& text) {
    for (const auto& p : list_) {
      // The character after the key must end it, so "tenant.slug" matches "tenant.slug: ..." but
      // not an entry for a longer key such as "tenant.slug_x". Entries added below put a blank
      // there, so they are matched as well.
      if (p.rfind(key, 0) == 0 && p.size() > key.size() && (p[key.size()] == ' ' || p[key.size()] == ':')) return;
    }
    list_.push_back(fmt::format("{} {}", key, text));
  }
  void Required(const std::string& key, const std::string& value) {
    if (value.empty()) Add(key, "eh obrigatorio");
  }
  // Required, and valid by the wizard's own validator when present.
  void Checked(const std::string& key, const std::string& value, const std::function<Status(const std::string&)>& v) {
    // An empty value gets its own message and never reaches the validator.
    if (value.empty()) {
      Add(key, "eh obrigatorio");
      return;
    }
    if (auto st = v(value); !st) Add(key, "invalido: " + st.error().message());
  }

  // Moves the list out, so the object is finished after this call.
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

Status generate(std::string& field, int length, const wizard::RandomSource& random, const std::string& key,
                std::vector<std::string>& done) {
  // A value already present is kept and its key is not listed, so `done` names just the secrets
  // created in this run. It holds keys, never the secrets themselves.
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
  // A port outside 1 to 65535, such as 0 or 70000, leaves the URL untouched.
  if (url.empty() || port < 1 || port > 65535) return url;
  if (!wizard::validateURL(url)) return url;
  auto adjusted = wizard::rewriteURLPort(url, port);
  return adjusted ? *adjusted : url;
}

// What the wizard of one stack derives and asks beyond the tenant and the
// data services: one row per catalogue stack (the test holds the two tables
// together), either function may be absent.
struct StackRules {
  std::string_view stack;
  // Plain function pointers keep the table constexpr. The lambdas below convert to them only as
  // long as they capture nothing.
  void (*fill)(config::Config& cfg);
  void (*check)(const config::Config& cfg, Problems& p);
};

constexpr StackRules kStackRules[] = {
    {"database", nullptr, nullptr},
    {"s3", nullptr, nullptr},
    {"manager",
     [](config::Config& cfg) {
       cfg.Manager.BalancerURL = withPort(cfg.Manager.BalancerURL, cfg.Manager.HTTPSPort);
       // NodeURL takes the rewritten balancer URL, whatever it held before.
       cfg.Manager.NodeURL = cfg.Manager.BalancerURL;
     },
     [](const config::Config& cfg, Problems& p) {
       p.Checked("manager.balancer_url", cfg.Manager.BalancerURL, wizard::validateURL);
     }},
    {"worker",
     [](config::Config& cfg) {
       // The balancer URL may still lack the port here, as when the worker is installed without
       // the manager stack, so the next line applies it to the fallback too.
       if (cfg.Worker.ConsoleURL.empty()) cfg.Worker.ConsoleURL = cfg.Manager.BalancerURL;
       cfg.Worker.ConsoleURL = withPort(cfg.Worker.ConsoleURL, cfg.Manager.HTTPSPort);
     },
     [](const config::Config& cfg, Problems& p) {
       p.Checked("worker.console_url", cfg.Worker.ConsoleURL, wizard::validateURL);
       // The UUID is optional: an empty one passes, and only a given one is validated.
       if (!cfg.Worker.ConsoleUUIDServer.empty()) {
         if (auto st = wizard::validateUUID(cfg.Worker.ConsoleUUIDServer); !st) {
           p.Add("worker.console_uuid_server", "invalido: " + st.error().message());
         }
       }
     }},
    {"alert-report", nullptr, nullptr},
};

const StackRules* rulesOf(std::string_view stack) {
  for (const auto& r : kStackRules) {
    // Callers take a null result as a stack with no rules of its own.
    if (r.stack == stack) return &r;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string_view> StackRuleNames() {
  std::vector<std::string_view> out;
  // The views point at string literals in the static table, so they stay valid after the return.
  for (const auto& r : kStackRules) out.push_back(r.stack);
  return out;
}

Result<std::vector<std::string>> FillGenerated(config::Config& cfg, const std::vector<std::string>& stacks,
                                               const wizard::RandomSource& random) {
  std::vector<std::string> done;
  auto& s = cfg.Services;
  const auto rows = rowsOf(stacks);
  // The standalone stacks always run their services as local containers.
  for (const auto* e : rows) {
    // This has to run before passwords are generated: the loop further down skips services that
    // are not local, so a standalone stack's service marked external would end up without one. The
    // mode set in the record is overwritten.
    if (!e->Standalone) continue;
    for (const auto& d : e->Data) {
      if (auto field = config::ServiceField(d.Service)) (s.*field).Mode = config::kModeLocal;
    }
  }

  if (tenantStacks(rows)) {
    if (auto st = generate(cfg.Tenant.AdminPassword, 16, random, "tenant.admin_password", done); !st) {
      return Fail(st.error());
    }
  }
  // The fill functions run in catalogue order, not in the order of `stacks`. This matters to the
  // worker, which may read the URL the manager's function has rewritten.
  for (const auto* e : rows) {
    const auto* rules = rulesOf(e->Stack);
    if (rules != nullptr && rules->fill != nullptr) rules->fill(cfg);
  }
  for (const auto& use : servicesFor(rows)) {
    auto& svc = s.*use.field;
    if (svc.Mode != config::kModeLocal) continue;  // an external server's credentials are the operator's
    const std::string key = fmt::format("services.{}.{}", use.key, use.is_minio ? "secret_key" : "password");
    // Object storage gets a secret key and the other services a password, and the key reported in
    // `done` follows the same choice. A failure returns at once, leaving the fields filled so far
    // in `cfg`.
    if (auto st = generate(use.is_minio ? svc.SecretKey : svc.Password, 24, random, key, done); !st) {
      return Fail(st.error());
    }
  }
  // Needed whichever stacks are chosen, so it does not depend on the rows.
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
    // A value set in the new record wins over the installed one, and a secret missing on both
    // sides is not listed as taken.
    if (!field.empty() || from.empty()) return;
    field = from;
    taken.push_back(std::move(key));
  };
  take(cfg.Crypt.Key, installed.Crypt.Key, "crypt.key");
  take(cfg.Tenant.AdminPassword, installed.Tenant.AdminPassword, "tenant.admin_password");
  // Covers the whole service catalogue, not just the chosen stacks, and tries both kinds of
  // secret. `take` passes over the one a service does not use.
  for (const auto& e : config::kServiceCatalogue) {
    auto& svc = cfg.Services.*e.field;
    const auto& had = installed.Services.*e.field;
    take(svc.Password, had.Password, fmt::format("services.{}.password", e.key));
    take(svc.SecretKey, had.SecretKey, fmt::format("services.{}.secret_key", e.key));
  }
  return taken;
}

std::vector<std::string> UnattendedProblems(const config::Config& cfg, const std::vector<std::string>& stacks) {
  // The record's own problems go in first, so that Add can recognise their keys and drop repeats.
  Problems p(config::Problems(cfg));
  // An empty tag is accepted here: the validator's verdict counts only when a tag was given.
  if (auto st = config::ValidateImageTag(cfg.Platform.ImageTag); !cfg.Platform.ImageTag.empty() && !st) {
    p.Add("platform.image_tag", "invalida: " + st.error().message());
  }
  p.Checked("platform.vulndb_api_url", cfg.Platform.VulnDBAPIURL, wizard::validateURL);

  const auto rows = rowsOf(stacks);
  if (tenantStacks(rows)) {
    p.Checked("tenant.slug", cfg.Tenant.Slug, wizard::validateTenantSlug);
    p.Required("tenant.admin_user", cfg.Tenant.AdminUser);
    p.Checked("tenant.admin_password", cfg.Tenant.AdminPassword, wizard::validatePassword);
  }
  for (const auto* e : rows) {
    const auto* rules = rulesOf(e->Stack);
    if (rules != nullptr && rules->check != nullptr) rules->check(cfg, p);
  }

  for (const auto& use : servicesFor(rows)) {
    const auto& svc = cfg.Services.*use.field;
    const std::string name = fmt::format("services.{}", use.key);
    // Local services are skipped because FillGenerated creates their credentials. An external
    // server's must come from the operator.
    if (svc.Mode != config::kModeExternal) continue;
    if (use.is_minio) {
      p.Checked(name + ".endpoint", svc.Endpoint, wizard::validateURL);
      p.Required(name + ".access_key", svc.AccessKey);
      p.Required(name + ".secret_key", svc.SecretKey);
      p.Required(name + ".bucket", svc.Bucket);
      p.Required(name + ".region", svc.Region);
    } else {
      // Only Postgres services need a database name and user. Other services that are not object
      // storage need just the password.
      if (use.with_db) {
        p.Required(name + ".name", svc.Name);
        p.Required(name + ".user", svc.User);
      }
      p.Required(name + ".password", svc.Password);
    }
    // The host is judged for both kinds of external service, but only when one is given.
    if (!svc.Host.empty()) {
      if (auto st = wizard::validateHost(svc.Host); !st) p.Add(name + ".host", "invalido: " + st.error().message());
    }
  }
  return p.Take();
}

}  // namespace qor::setup
