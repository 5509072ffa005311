// The one rule for what is secret: which names, which values, which parts
// of URLs, and the one mask every display writes in their place.

#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.hpp"

namespace qor::config {
namespace {

TEST(SecretRule, Names) {
  // Variables of the .env and Compose files, keys of the configuration, and
  // whole lines of it (the support bundle asks of a line).
  for (const char* name :
       {"DB_PASSWORD", "DB_PASS", "REDIS_PASS", "POSTGRES_PASSWORD", "MINIO_ROOT_PASSWORD", "AWS_SECRET_ACCESS_KEY",
        "MINIO_SECRET_KEY", "CRYPT_KEY", "REDISCLI_AUTH", "api_token", "PRIVATE_KEY_PEM", "key", "crypt.key",
        "tenant.admin_password", "services.manager_db.password", "services.manager_minio.secret_key",
        // "key" anywhere that is not an access key.
        "monkey", "keyboard", "KEYSTORE_PIN", "MINIO_ACCESS-KEY", "MINIO_ACCESSKEY", "access_key_and_api_key",
        // Lines: the value names a secret too.
        "    password: hunter2", "    bucket: monkeys", "    host: secret-host.example", "    api_token: x",
        "    PASSWORD: X"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"", "THREADS", "DB_USER", "MINIO_ACCESS_KEY", "AWS_ACCESS_KEY_ID", "MINIO_ROOT_USER",
                           "IMAGE_TAG", "BALANCER_URL", "services.manager_minio.access_key", "platform.registry",
                           "    access_key: AKIA", "    user: qor"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(SecretRule, TheKeyTableAgreesWithTheNameRule) {
  for (const auto& k : Keys()) EXPECT_EQ(k.secret, IsSecretName(k.name)) << k.name;
}

TEST(SecretRule, CredentialsInsideURLs) {
  struct Case {
    const char* in;
    const char* masked;
    std::vector<std::string> secrets;  // what Secrets takes from a text holding it
  };
  const std::vector<Case> cases = {
      {"http://user:secret@host", "http://********:********@host", {"secret"}},
      {"https://user:s3cr3t@console.example:8443/api?x=1",
       "https://********:********@console.example:8443/api?x=1",
       {"s3cr3t"}},
      {"https://token@host/path", "https://********@host/path", {"token"}},
      {"https://a:b:c@host", "https://********:********@host", {"b:c"}},
      {"postgres://u:p%40ss@db/x and redis://:pw@cache:6379/0",
       "postgres://********:********@db/x and redis://********:********@cache:6379/0",
       {"p%40ss", "pw"}},
      // The last '@' of the authority ends the credentials.
      {"https://user:pa@ss@host/", "https://********:********@host/", {"pa@ss"}},
      {"see 'https://u:quoted@h' now", "see 'https://********:********@h' now", {"quoted"}},
      {"https://host/path@not-credentials", "https://host/path@not-credentials", {}},
      {"https://host", "https://host", {}},
      {"mail me at ops@example.com", "mail me at ops@example.com", {}},
      {"https://user:@host", "https://********:********@host", {}},
      {"://@", "://********@", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURLCredentials(c.in), c.masked) << c.in;
    Config cfg;
    cfg.Worker.ConsoleURL = c.in;
    auto found = Secrets(cfg);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.secrets) << c.in;
  }
}

// Every secret value of the record: the secret keys' values and the secret
// parts of the URLs in any other text; nothing else, no empty entry, each
// once, longest first.
TEST(SecretRule, SecretsOfARecord) {
  Config c = NewDefault();
  c.Crypt.Key = "crypt-key-value-0001";
  c.Tenant.AdminPassword = "admin-pw-2";
  c.Services.ManagerDB.Password = "same-pw";
  c.Services.WorkerDB.Password = "same-pw";
  c.Services.ManagerMinio.SecretKey = "minio-sk";
  c.Services.WorkerDB.Host = "postgres://db-user:host-pw@db";
  c.Manager.BalancerURL = "https://ops:bal-pw@balancer.example";
  c.Platform.VulnDBAPIURL = "https://vuln-token@vulndb.example";
  // Equal lengths keep the order of the file.
  EXPECT_EQ(Secrets(c), (std::vector<std::string>{"crypt-key-value-0001", "vuln-token", "admin-pw-2", "minio-sk",
                                                  "same-pw", "host-pw", "bal-pw"}));
  EXPECT_EQ(Secrets(NewDefault()), std::vector<std::string>{});
}

TEST(SecretRule, DisplaysMaskSecretsWithTheOneMask) {
  Config c = NewDefault();
  c.Crypt.Key = "0123456789abcdef";
  c.Tenant.AdminPassword = "pw";
  c.Services.ManagerDB.Password = "dbpw";
  c.Services.ManagerMinio.SecretKey = "sk";
  c.Manager.BalancerURL = "https://ops:balpw@balancer.example";
  c.Worker.ConsoleURL = "https://w:conpw@console.example/";
  c.Platform.VulnDBAPIURL = "https://k:vulnpw@vulndb.example";
  c.Services.ManagerMinio.Endpoint = "http://minio:miniopw@minio:9000";
  // A secret written into another value as well, long enough to be told
  // apart from ordinary text; short ones the key rule alone covers.
  c.Manager.NodeURL = "https://node.example/?k=dbpw&s=sk";
  const Config m = Masked(c);
  EXPECT_EQ(m.Crypt.Key, "01234567...");
  EXPECT_EQ(m.Tenant.AdminPassword, kMaskedSecret);
  EXPECT_EQ(m.Services.ManagerDB.Password, kMaskedSecret);
  EXPECT_EQ(m.Services.ManagerMinio.SecretKey, kMaskedSecret);
  EXPECT_EQ(m.Services.ManagerRedis.Password, "") << "empty values stay empty";
  EXPECT_EQ(m.Services.ManagerMinio.AccessKey, "s3rootuser");
  EXPECT_EQ(m.Services.WorkerDB.User, "qor_worker");
  EXPECT_EQ(m.Manager.BalancerURL, "https://********:********@balancer.example");
  EXPECT_EQ(m.Worker.ConsoleURL, "https://********:********@console.example/");
  EXPECT_EQ(m.Platform.VulnDBAPIURL, "https://********:********@vulndb.example");
  EXPECT_EQ(m.Services.ManagerMinio.Endpoint, "http://********:********@minio:9000");
  EXPECT_EQ(m.Manager.NodeURL, "https://node.example/?k=********&s=sk");
  EXPECT_EQ(c.Crypt.Key, "0123456789abcdef") << "the original is untouched";
  auto text = MarshalMasked(c);
  ASSERT_TRUE(text);
  for (const char* pw : {"balpw", "conpw", "vulnpw", "miniopw", "dbpw", "89abcdef"}) {
    EXPECT_EQ(text->find(pw), std::string::npos) << pw;
  }
  // The masked crypt key is written plain, as the reader takes it; the
  // mask alone cannot be (a plain '*' starts an alias).
  EXPECT_NE(text->find("\n    key: 01234567...\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n    admin_password: \"********\"\n"), std::string::npos) << *text;
  c.Crypt.Key = "short";
  text = MarshalMasked(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n    key: \"********\"\n"), std::string::npos) << *text;
}

TEST(SecretRule, ShortCryptKeysAreNeverShownWhole) {
  EXPECT_EQ(MaskCryptKey(""), "");
  EXPECT_EQ(MaskCryptKey("a"), "********");
  EXPECT_EQ(MaskCryptKey("1234567"), "********");
  EXPECT_EQ(MaskCryptKey("12345678"), "********");
  EXPECT_EQ(MaskCryptKey("123456789"), "12345678...");
}

// Secrets are found in the text as given, never inside a mask put in (a
// password of asterisks once made the replacement run forever), and
// overlapping ones leave no part of either.
TEST(SecretRule, ReplacingSecrets) {
  EXPECT_EQ(ReplaceSecrets("pw=****; ***", {"****", "***"}), "pw=********; ********");
  EXPECT_EQ(ReplaceSecrets("a-long-secret and a-long", {"a-long-secret", "a-long"}), "******** and ********");
  EXPECT_EQ(ReplaceSecrets("xabcdefx", {"cdef", "abc"}), "x********x");
  EXPECT_EQ(ReplaceSecrets("x", {""}), "x");
  EXPECT_EQ(ReplaceSecrets("pw=abc", {"abc"}, "<X>"), "pw=<X>");
}

}  // namespace
}  // namespace qor::config
