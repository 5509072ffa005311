#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

// The last line of every successful config set.
const std::string kApplyHint = "Use 'qorctl apply' para levar a alteracao as stacks instaladas.\n";
// A key of the form the tool generates, and another.
const std::string kKeyA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKeyB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

using qor::testing::FakeTerminal;
using qor::testing::TempDir;

class ConfigAction : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "etc/qor.yml";
    fc_.ctx.config_path = path_;
    config::Config c = config::NewDefault();
    c.Crypt.Key = "abcdefghijklmnopqrstuvwxyz";
    c.Tenant.Slug = "acme";
    c.Tenant.AdminPassword = "adminpw";
    c.Services.ManagerDB.Password = "dbpw";
    c.Services.ManagerMinio.SecretKey = "miniosecret";
    ASSERT_TRUE(config::Save(c, path_));
  }
  std::string file() { return base::ReadFile(path_).value_or(""); }
  // What a successful config set prints after the value.
  std::string tail() { return "Arquivo anterior guardado em " + path_ + ".prev\n" + kApplyHint; }
  // Marks `stack` installed: its Compose file is where the stack manager keeps it.
  void install(const std::string& stack) {
    ASSERT_TRUE(base::MkdirAll(fc_.ctx.paths.ConfigDir(), 0755));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(fc_.ctx.paths.ConfigDir(), base::ComposeFileNameOf(stack)),
                                "services: {}\n", 0640));
  }

  TempDir dir_;
  std::string path_;
  qor::testing::FakeContext fc_;
  FakeTerminal& term_ = fc_.term;
};

TEST_F(ConfigAction, ShowMasksSecretsAndLeavesTheFileAlone) {
  const std::string before = file();
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}, false));
  const std::string out = term_.Out();
  EXPECT_TRUE(out.starts_with("# Configuracao: " + path_ + "\n\nversion: \"1.0\"\ncrypt:\n    key: abcdefgh...\n"))
      << out;
  EXPECT_NE(out.find("    admin_password: \"********\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        user: qor\n        password: \"********\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        access_key: s3rootuser\n        secret_key: \"********\"\n"), std::string::npos);
  // Empty passwords are neither masked nor written.
  auto redis = out.find("    manager_redis:\n");
  auto minio = out.find("    manager_minio:\n");
  EXPECT_EQ(out.substr(redis, minio - redis).find("password"), std::string::npos);
  EXPECT_EQ(out.find("dbpw"), std::string::npos);
  EXPECT_EQ(out.find("adminpw"), std::string::npos);
  EXPECT_EQ(file(), before);

  // Credentials written inside a URL are masked too.
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"worker.console_url", "https://ops:conpw@console.example/"}));
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}, false));
  const std::string shown = term_.Out().substr(out.size());
  EXPECT_NE(shown.find("console_url: https://********:********@console.example/\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("conpw"), std::string::npos);
}

// A key whose first characters read like a number is still shown plain: only
// this tool reads the file, and its reader takes the text back as it is.
TEST_F(ConfigAction, MaskedCryptKeyIsWrittenPlain) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"crypt.key", kKeyA}));
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}, false));
  EXPECT_NE(term_.Out().find("\ncrypt:\n    key: 01234567...\nplatform:\n"), std::string::npos) << term_.Out();
  EXPECT_EQ(term_.Out().find("89abcdef"), std::string::npos);
}

// A short key (left by a hand edit or an older release) is never shown whole.
TEST_F(ConfigAction, ShortCryptKeyIsNotShownWhole) {
  auto cfg = config::Load(path_);
  ASSERT_TRUE(cfg);
  cfg->Crypt.Key = "short";
  ASSERT_TRUE(config::Save(*cfg, path_));
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}, false));
  EXPECT_EQ(term_.Out().find("short"), std::string::npos);
  EXPECT_NE(term_.Out().find("    key: \"********\"\n"), std::string::npos);
}

// crypt.key takes only the form the tool generates; anything else leaves the
// file (and the key the data were encrypted with) as it was.
TEST_F(ConfigAction, CryptKeyMustHaveTheGeneratedForm) {
  const std::string before = file();
  for (const std::string& bad : {std::string("abc"), kKeyA.substr(1), kKeyA + "0", std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(), " " + kKeyA.substr(1)}) {
    SCOPED_TRACE(bad);
    auto st = runConfigSet(fc_.ctx, {"crypt.key", bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "definindo crypt.key: a chave deve ter exatamente 64 caracteres hexadecimais minusculos (0-9, a-f), "
              "como a que o qorctl gera (ex: openssl rand -hex 32 | qorctl config set crypt.key -)");
    EXPECT_EQ(file(), before);
  }
  EXPECT_FALSE(base::PathExists(path_ + ".prev"));
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"crypt.key", kKeyB}));
  EXPECT_EQ(config::Load(path_)->Crypt.Key, kKeyB);
}

// With stacks installed, a value their stored data were written with
// changes only with --force; anything else changes as before.
TEST_F(ConfigAction, ValuesTheStoredDataDependOnNeedForce) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"crypt.key", kKeyA})) << "no stack installed: nothing depends on it";
  install("manager");
  install("database");
  struct Case {
    std::string key, value, stacks;  // empty stacks: accepted without --force
  };
  for (const auto& c : std::vector<Case>{
           {"crypt.key", kKeyB, "manager"},
           {"services.manager_db.password", "n3w", "database, manager"},
           {"services.manager_minio.secret_key", "n3w-minio", "manager"},
           {"crypt.key", kKeyB, "*"},                      // the value it has: no change
           {"services.worker_db.password", "w1", ""},      // worker not installed
           {"services.manager_redis.password", "r1", ""},  // a cache keeps nothing that needs it
           {"services.manager_minio.access_key", "ak", ""},
       }) {
    SCOPED_TRACE(c.key);
    const std::string before = file();
    auto st = runConfigSet(fc_.ctx, {c.key, c.value});
    if (c.stacks.empty() || c.stacks == "*") {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              c.key + " protege dados ja gravados pelas stacks instaladas (" + c.stacks +
                  "): com outro valor o atual se perde e esses dados podem ficar ilegiveis. Nada foi alterado.\n"
                  "Para trocar mesmo assim, repita com --force (o arquivo atual fica guardado em " +
                  path_ + ".prev).");
    EXPECT_EQ(file(), before);
    EXPECT_EQ(st.error().message().find(c.value), std::string::npos);
    ASSERT_TRUE(runConfigSet(fc_.ctx, {c.key, c.value}, {.force = true}));
    EXPECT_EQ(base::ReadFile(path_ + ".prev").value_or(""), before);
  }
  EXPECT_EQ(config::Load(path_)->Crypt.Key, kKeyB);
  EXPECT_EQ(config::Load(path_)->Services.ManagerDB.Password, "n3w");

  // An external database keeps its data elsewhere: its password is the
  // operator's to change, unless a standalone stack serves it from here.
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"services.manager_db.mode", "external"}));
  auto st = runConfigSet(fc_.ctx, {"services.manager_db.password", "ext"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("stacks instaladas (database)"), std::string::npos) << st.error().message();
  ASSERT_EQ(::unlink(base::JoinPath(fc_.ctx.paths.ConfigDir(), base::ComposeFileNameOf("database")).c_str()), 0);
  EXPECT_TRUE(runConfigSet(fc_.ctx, {"services.manager_db.password", "ext"}));
}

// The tenant's keys change like any other until a stack that creates or
// joins the tenant is installed; then they are fixed, before any value is read.
TEST_F(ConfigAction, TenantKeysChangeUntilTheTenantExists) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"tenant.slug", "globex"}));
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"tenant.admin_user", "root_admin"}));
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"tenant.admin_password", "Long-Enough-9"}));
  auto cfg = config::Load(path_);
  EXPECT_EQ(cfg->Tenant.Slug, "globex");
  EXPECT_EQ(cfg->Tenant.AdminUser, "root_admin");
  EXPECT_EQ(cfg->Tenant.AdminPassword, "Long-Enough-9");
  EXPECT_EQ(term_.Out().find("Long-Enough-9"), std::string::npos);

  const std::string before = file();
  for (const auto& [key, value, err] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"tenant.slug", "Globex Inc", "nome deve conter apenas letras minusculas"},
           {"tenant.admin_password", "short", "senha deve ter pelo menos 8 caracteres"},
           {"tenant.admin_user", "", "usuario nao pode ser vazio"},
       }) {
    auto st = runConfigSet(fc_.ctx, {key, value});
    ASSERT_FALSE(st) << key;
    EXPECT_TRUE(st.error().message().starts_with("definindo " + key + ": " + err)) << st.error().message();
    EXPECT_EQ(file(), before);
  }

  install("database");  // serves no tenant
  EXPECT_TRUE(runConfigSet(fc_.ctx, {"tenant.slug", "initech"}));
  for (const std::string stack : {"worker", "manager"}) {
    install(stack);
    const std::string now = file();
    FakeTerminal t(true);
    base::Context local{fc_.runner, t, fc_.clock, fc_.logger, fc_.ctx.paths};
    local.config_path = path_;
    auto st = runConfigSet(local, {"tenant.admin_password", "-"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "tenant.admin_password nao pode mais ser alterado: o tenant ja foi criado com o valor atual (stacks "
              "instaladas: " +
                  std::string(stack == "worker" ? "worker" : "manager, worker") + "). Nada foi alterado.");
    EXPECT_EQ(t.raw_entered, 0) << "nothing asked";
    EXPECT_EQ(file(), now);
  }
}

// Every change keeps the file it replaced, private and as it was, written
// in place of whatever was at that name, and leaves a record without the value.
TEST_F(ConfigAction, SetKeepsThePreviousFileAndLogsTheKey) {
  const std::string before = file();
  const std::string elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(base::WriteFile(elsewhere, "untouched", 0644));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (path_ + ".prev").c_str()), 0);

  ASSERT_TRUE(runConfigSet(fc_.ctx, {"services.worker_db.password", "w0rk3r-pw"}));
  EXPECT_EQ(term_.Out(), "services.worker_db.password = ********\n" + tail());
  EXPECT_EQ(base::ReadFile(elsewhere).value_or(""), "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat((path_ + ".prev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(base::ReadFile(path_ + ".prev").value_or(""), before);

  const std::string second = file();
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"manager.threads", "7"}));
  EXPECT_EQ(base::ReadFile(path_ + ".prev").value_or(""), second);

  const std::string err = term_.Err();
  EXPECT_NE(err.find("msg=\"configuracao alterada\" key=services.worker_db.password"), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"configuracao alterada\" key=manager.threads"), std::string::npos) << err;
  EXPECT_EQ(err.find("w0rk3r-pw"), std::string::npos) << err;
}

TEST_F(ConfigAction, ShowReturnsTheLoadErrorUnchanged) {
  fc_.ctx.config_path = dir_ / "missing.yml";
  auto st = runConfigShow(fc_.ctx, {}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "arquivo de configuracao nao encontrado: " + (dir_ / "missing.yml"));
  EXPECT_EQ(term_.Out(), "");
}

TEST_F(ConfigAction, SetStoresAndConfirms) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"manager.threads", "20"}));
  EXPECT_EQ(term_.Out(), "manager.threads = 20\n" + tail());
  EXPECT_NE(file().find("manager:\n    balancer_url: \"\"\n    node_url: \"\"\n    threads: 20\n"), std::string::npos);
  EXPECT_EQ(config::Load(path_)->Manager.Threads, 20);
}

TEST_F(ConfigAction, SetShowsSecretsMasked) {
  struct Case {
    std::string key, value, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"services.worker_db.password", "p4ss", "services.worker_db.password = ********\n"},
           {"services..manager_minio.secret_key.", "sk", "services..manager_minio.secret_key. = ********\n"},
           {"crypt.key", kKeyA, "crypt.key = 01234567...\n"},
           {"services.manager_minio.access_key", "ak", "services.manager_minio.access_key = ak\n"},
           {"manager.balancer_url", "https://ops:balpw@bal.example",
            "manager.balancer_url = https://********:********@bal.example\n"},
       }) {
    FakeTerminal t;
    base::Context local{fc_.runner, t, fc_.clock, fc_.logger, fc_.ctx.paths};
    local.config_path = path_;
    ASSERT_TRUE(runConfigSet(local, {c.key, c.value}));
    EXPECT_EQ(t.Out(), c.shown + tail());
  }
  auto cfg = config::Load(path_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Services.WorkerDB.Password, "p4ss");
  EXPECT_EQ(cfg->Services.ManagerMinio.SecretKey, "sk");
}

TEST_F(ConfigAction, RefusedValuesLeaveTheFileUnchanged) {
  struct Case {
    std::string key, value, err;
  };
  for (const auto& c : std::vector<Case>{
           {"manager.threads", "abc", "definindo manager.threads: \"abc\" nao e um numero inteiro"},
           {"services.manager_db.mode", "EXTERNAL",
            "definindo services.manager_db.mode: mode deve ser 'local' ou 'external'"},
           {"services.manager_db", "x", "definindo services.manager_db: use services.<servico>.<campo>"},
           {"threads", "1", "definindo threads: chave invalida: use notacao de ponto (ex: manager.threads)"},
           {"tenant.slug", "Acme-X",
            "definindo tenant.slug: nome deve conter apenas letras minusculas, numeros e underline (ex: acme_x)"},
           {"services.cache.host", "x", "definindo services.cache.host: servico desconhecido: cache"},
       }) {
    const std::string before = file();
    auto st = runConfigSet(fc_.ctx, {c.key, c.value});
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(file(), before);
  }
  EXPECT_EQ(term_.Out(), "");
}

// A value the next load would refuse is never written: the command fails
// with the validation report and the file stays byte for byte as it was.
TEST_F(ConfigAction, ValuesTheLoadWouldRefuseAreNotSaved) {
  struct Case {
    std::string key, value, report;
  };
  for (const auto& c : std::vector<Case>{
           {"manager.threads", "0", "  - manager.threads deve ser >= 1\n"},
           {"manager.http_port", "99999", "  - manager.http_port: porta 99999 fora do range valido (1-65535)\n"},
           {"manager.balancer_url", "notaurl", "  - manager.balancer_url invalida: "},
           {"services.worker_db.port", "0", "  - services.worker_db.port: porta 0 fora do range valido (1-65535)\n"},
       }) {
    SCOPED_TRACE(c.key + "=" + c.value);
    const std::string before = file();
    auto st = runConfigSet(fc_.ctx, {c.key, c.value});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(path_ + " nao foi alterado, a configuracao resultante seria "
                                                         "invalida: erros de validacao:\n"))
        << st.error().message();
    EXPECT_NE(st.error().message().find(c.report), std::string::npos) << st.error().message();
    EXPECT_EQ(file(), before);
    // Every command keeps working on the untouched file.
    EXPECT_TRUE(config::Load(path_));
  }
  EXPECT_EQ(term_.Out(), "");
}

TEST_F(ConfigAction, ImageTagIsCheckedBeforeSaving) {
  const std::string before = file();
  for (const std::string& bad :
       std::vector<std::string>{"latest\n", "", " 2.0", "-x", ".hidden", "a/b", std::string(129, 'a')}) {
    auto st = runConfigSet(fc_.ctx, {"platform.image_tag", bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().message().starts_with("definindo platform.image_tag: tag da imagem "))
        << st.error().message();
    EXPECT_EQ(file(), before);
  }
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"platform.image_tag", "2.0.1-rc_1"}));
  EXPECT_EQ(config::Load(path_)->Platform.ImageTag, "2.0.1-rc_1");
}

// A file left invalid by a hand edit can be repaired with config set; an
// edit that leaves it invalid still writes nothing.
TEST_F(ConfigAction, AnInvalidFileCanBeRepaired) {
  auto text = file();
  auto at = text.find("http_port: 80\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 13, "http_port: 70000");
  ASSERT_TRUE(base::WriteFile(path_, text, 0600));
  ASSERT_FALSE(config::Load(path_));

  auto other = runConfigSet(fc_.ctx, {"manager.threads", "4"});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("manager.http_port: porta 70000"), std::string::npos)
      << other.error().message();
  EXPECT_EQ(file(), text);

  ASSERT_TRUE(runConfigSet(fc_.ctx, {"manager.http_port", "8080"}));
  auto cfg = config::Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Manager.HTTPPort, 8080);
  EXPECT_EQ(cfg->Crypt.Key, "abcdefghijklmnopqrstuvwxyz");
}

}  // namespace
}  // namespace qor::cmd
