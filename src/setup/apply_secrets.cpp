// The credentials a recreate would not carry: found by reading the
// environment of the Compose services on disk and in the new files, and the
// one such change apply can carry itself (a local PostgreSQL's password).

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "setup/apply.hpp"

namespace qor::setup {

namespace {

using Env = std::map<std::string, std::string>;

// The environment of one service as Compose hands it to the container: the
// list form ("NAME=value") or the mapping form, with Compose's "$$" escape
// undone. Nothing when the file or the service cannot be read.
std::optional<Env> serviceEnv(const YAML::Node& doc, const std::string& service, std::string* container) {
  try {
    const YAML::Node svc = doc["services"][service];
    if (!svc || !svc.IsMap()) return std::nullopt;
    if (container != nullptr) {
      *container = svc["container_name"] && svc["container_name"].IsScalar() ? svc["container_name"].Scalar() : service;
    }
    Env env;
    auto unescape = [](std::string v) {
      for (size_t pos = v.find("$$"); pos != std::string::npos; pos = v.find("$$", pos + 1)) v.erase(pos, 1);
      return v;
    };
    const YAML::Node list = svc["environment"];
    if (list && list.IsSequence()) {
      for (const auto& item : list) {
        if (!item.IsScalar()) continue;
        const std::string& text = item.Scalar();
        const size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        env[text.substr(0, eq)] = unescape(text.substr(eq + 1));
      }
    } else if (list && list.IsMap()) {
      for (const auto& kv : list) {
        if (kv.first.IsScalar() && kv.second.IsScalar()) env[kv.first.Scalar()] = unescape(kv.second.Scalar());
      }
    }
    return env;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::optional<YAML::Node> parse(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::string get(const Env& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

enum class Guard { Postgres, Minio, CryptKey };

struct Guarded {
  std::string service;
  Guard guard;
  std::string keys;  // the configuration keys behind it, for the explanation
};

// The containers of one stack that keep data made with a credential (its
// PostgreSQL and MinIO data services), then the applications that read data
// encrypted with crypt.key.
std::vector<Guarded> guardedOf(std::string_view stack) {
  std::vector<Guarded> out;
  const base::StackEntry* e = base::Stacks().Find(stack);
  if (e == nullptr) return out;
  for (Guard g : {Guard::Postgres, Guard::Minio}) {
    const base::DataKind kind = g == Guard::Postgres ? base::DataKind::Postgres : base::DataKind::Minio;
    for (const auto& d : e->Data) {
      if (d.Kind == kind) out.push_back({std::string(d.Container), g, fmt::format("services.{}", d.Service)});
    }
  }
  for (std::string_view c : e->CryptKeyReaders) out.push_back({std::string(c), Guard::CryptKey, "crypt.key"});
  return out;
}

SecretChange refused(const std::string& stack, const std::string& container, std::string reason) {
  SecretChange c;
  c.kind = SecretChange::Kind::Refused;
  c.stack = stack;
  c.container = container;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

// Fills plan.secrets from the plan's Compose files. A file missing on disk
// or unreadable as YAML has no old values to compare: a service that did not
// exist before keeps no data.
void FindSecretChanges(ApplyPlan& plan) {
  bool crypt = false;
  for (const auto& f : plan.files) {
    if (f.kind != FileKind::Compose || !f.exists || !f.Changed()) continue;
    auto before = parse(f.current);
    auto after = parse(f.text);
    if (!before || !after) continue;
    for (const auto& g : guardedOf(f.stack)) {
      std::string container;
      auto old = serviceEnv(*before, g.service, &container);
      auto now = serviceEnv(*after, g.service, nullptr);
      if (!old || !now) continue;
      switch (g.guard) {
        case Guard::Postgres: {
          const std::string user = get(*old, "POSTGRES_USER");
          const std::string db = get(*old, "POSTGRES_DB");
          if (user != get(*now, "POSTGRES_USER") || db != get(*now, "POSTGRES_DB")) {
            plan.secrets.push_back(refused(
                f.stack, container,
                fmt::format("{}.user ou {}.name mudaria: o PostgreSQL local {} foi criado com o usuario {} e o "
                            "banco {}, e os dois so valem na criacao dos dados; a aplicacao nao conseguiria mais "
                            "entrar no banco",
                            g.keys, g.keys, container, base::Quote(user), base::Quote(db))));
            break;
          }
          const std::string password = get(*now, "POSTGRES_PASSWORD");
          if (password == get(*old, "POSTGRES_PASSWORD")) break;
          if (password.empty()) {
            plan.secrets.push_back(refused(
                f.stack, container,
                fmt::format("{}.password ficaria vazia: o PostgreSQL local {} nao aceitaria mais nenhum login por "
                            "senha",
                            g.keys, container)));
            break;
          }
          SecretChange c;
          c.kind = SecretChange::Kind::PostgresPassword;
          c.stack = f.stack;
          c.container = container;
          c.user = user;
          c.database = db;
          c.password = password;
          c.old_password = get(*old, "POSTGRES_PASSWORD");
          c.key = g.keys;
          plan.secrets.push_back(std::move(c));
          break;
        }
        case Guard::Minio:
          if (get(*old, "MINIO_ROOT_USER") != get(*now, "MINIO_ROOT_USER") ||
              get(*old, "MINIO_ROOT_PASSWORD") != get(*now, "MINIO_ROOT_PASSWORD")) {
            plan.secrets.push_back(refused(
                f.stack, container,
                fmt::format("{}.access_key ou {}.secret_key mudaria: o MinIO local {} guarda seus dados e usuarios "
                            "com a credencial de root atual, que ele nao troca sozinho; objetos e configuracoes "
                            "podem ficar inacessiveis",
                            g.keys, g.keys, container)));
          }
          break;
        case Guard::CryptKey: {
          const std::string key = get(*old, "CRYPT_KEY");
          if (crypt || key.empty() || key == get(*now, "CRYPT_KEY")) break;
          crypt = true;
          plan.secrets.push_back(
              refused(f.stack, container,
                      "crypt.key mudaria: os dados ja cifrados com a chave atual (senhas e credenciais guardadas pela "
                      "plataforma) ficariam ilegiveis; volte a chave anterior com 'qorctl config set crypt.key ...' ou "
                      "restaure o qor.yml de um backup"));
          break;
        }
      }
    }
  }
}

std::vector<SecretChange> ApplyPlan::Refused() const {
  std::vector<SecretChange> out;
  for (const auto& s : secrets)
    if (s.kind == SecretChange::Kind::Refused) out.push_back(s);
  return out;
}

std::vector<SecretChange> ApplyPlan::PasswordChanges() const {
  std::vector<SecretChange> out;
  for (const auto& s : secrets)
    if (s.kind == SecretChange::Kind::PostgresPassword) out.push_back(s);
  return out;
}

std::string DescribeSecretChanges(const ApplyPlan& plan) {
  if (plan.secrets.empty()) return "";
  std::string out = "\n" + base::Terminal::Styled(base::Style::Bold, "Senhas e chaves") + "\n";
  for (const auto& s : plan.secrets) {
    if (s.kind == SecretChange::Kind::PostgresPassword) {
      out += fmt::format(
          "  ~ a senha do usuario {} no PostgreSQL local {} sera trocada no proprio banco (ALTER ROLE) antes de "
          "recriar a stack {}\n",
          base::Quote(s.user), s.container, s.stack);
    } else {
      out += fmt::format("  ! {}\n", s.reason);
    }
  }
  return out;
}

Status ChangePostgresPassword(base::ProcessRunner& runner, const SecretChange& change) {
  // Only names on the command line: docker exec takes each value from its
  // own environment, and psql reads the password into a variable that it
  // quotes as a literal (and the role as an identifier).
  static const char* kScript =
      R"(printf '%s\n' '\getenv qor_password QOR_NEW_PASSWORD' "ALTER ROLE :\"qor_role\" WITH PASSWORD :'qor_password';")"
      R"( | exec psql -X -q -v ON_ERROR_STOP=1 -v VERBOSITY=terse -v qor_role="$QOR_ROLE" -U "$QOR_ROLE" -d "$QOR_DATABASE")";
  base::Command cmd = base::Command::Collect({"docker", "exec", "-e", "QOR_NEW_PASSWORD", "-e", "QOR_ROLE", "-e",
                                              "QOR_DATABASE", change.container, "sh", "-c", kScript});
  cmd.env = {{"QOR_NEW_PASSWORD", change.password}, {"QOR_ROLE", change.user}, {"QOR_DATABASE", change.database}};
  cmd.timeout = std::chrono::seconds(60);
  auto out = runner.Run(cmd);
  if (out.ok()) return {};
  std::string why = base::TrimSpace(out.err);
  if (why.empty() && out.error) why = out.error->message();
  // Whatever a failing program echoes, the password is not shown.
  for (size_t pos = why.find(change.password); !change.password.empty() && pos != std::string::npos;
       pos = why.find(change.password, pos)) {
    why.replace(pos, change.password.size(), config::kMaskedSecret);
  }
  return Fail(
      Errorf("trocando a senha de {} no PostgreSQL local {}: {}", base::Quote(change.user), change.container, why));
}

}  // namespace qor::setup
