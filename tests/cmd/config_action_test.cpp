#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cmd/actions.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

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

  TempDir dir_;
  std::string path_;
  qor::testing::FakeContext fc_;
  FakeTerminal& term_ = fc_.term;
};

TEST_F(ConfigAction, ShowMasksSecretsAndLeavesTheFileAlone) {
  const std::string before = file();
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}));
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
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}));
  const std::string shown = term_.Out().substr(out.size());
  EXPECT_NE(shown.find("console_url: https://********:********@console.example/\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("conpw"), std::string::npos);
}

TEST_F(ConfigAction, ShortCryptKeyIsNotShownWhole) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"crypt.key", "short"}));
  EXPECT_EQ(term_.Out(), "crypt.key = ********\n");
  ASSERT_TRUE(runConfigShow(fc_.ctx, {}));
  EXPECT_EQ(term_.Out().find("short"), std::string::npos);
  EXPECT_NE(term_.Out().find("    key: \"********\"\n"), std::string::npos);
}

TEST_F(ConfigAction, ShowReturnsTheLoadErrorUnchanged) {
  fc_.ctx.config_path = dir_ / "missing.yml";
  auto st = runConfigShow(fc_.ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "arquivo de configuracao nao encontrado: " + (dir_ / "missing.yml"));
  EXPECT_EQ(term_.Out(), "");
}

TEST_F(ConfigAction, SetStoresAndConfirms) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"manager.threads", "20"}));
  EXPECT_EQ(term_.Out(), "manager.threads = 20\n");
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
           {"crypt.key", "0123456789abcdef", "crypt.key = 01234567...\n"},
           {"services.manager_minio.access_key", "ak", "services.manager_minio.access_key = ak\n"},
           {"manager.balancer_url", "https://ops:balpw@bal.example",
            "manager.balancer_url = https://********:********@bal.example\n"},
       }) {
    FakeTerminal t;
    base::Context local{fc_.runner, t, fc_.clock, fc_.logger, fc_.ctx.paths};
    local.config_path = path_;
    ASSERT_TRUE(runConfigSet(local, {c.key, c.value}));
    EXPECT_EQ(t.Out(), c.shown);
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
           {"manager.threads", "abc",
            "definindo manager.threads: valor deve ser numerico: strconv.ParseInt: parsing \"abc\": invalid syntax"},
           {"services.manager_db.mode", "EXTERNAL",
            "definindo services.manager_db.mode: mode deve ser 'local' ou 'external'"},
           {"services.manager_db", "x", "definindo services.manager_db: use services.<servico>.<campo>"},
           {"threads", "1", "definindo threads: chave invalida: use notacao de ponto (ex: manager.threads)"},
           {"tenant.slug", "x", "definindo tenant.slug: secao desconhecida: tenant"},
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

TEST_F(ConfigAction, OutOfRangePortIsStoredAndThenRefusedByEveryLoad) {
  ASSERT_TRUE(runConfigSet(fc_.ctx, {"manager.http_port", "70000"}));
  EXPECT_EQ(term_.Out(), "manager.http_port = 70000\n");
  const std::string want =
      "validando configuracao: erros de validacao:\n"
      "  - manager.http_port: porta 70000 fora do range valido (1-65535)\n";
  auto show = runConfigShow(fc_.ctx, {});
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().message(), want);
  auto again = runConfigSet(fc_.ctx, {"manager.http_port", "80"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), want);
}

}  // namespace
}  // namespace qor::cmd
