// What apply shows of a changed file: diffs and key listings with every
// secret masked.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "setup/text_diff.hpp"

namespace qor::setup {
namespace {

config::Config secretConfig() {
  config::Config cfg = config::NewDefault();
  cfg.Crypt.Key = "CryptKey0123456789abcdefCryptKey";
  cfg.Tenant.AdminPassword = "TenantPw-9876";
  cfg.Services.ManagerDB.Password = "DbPw-secret-1";
  cfg.Services.ManagerMinio.SecretKey = "MinioSecret-42";
  return cfg;
}

TEST(SecretMask, LinesNeverShowASecret) {
  SecretMask mask(secretConfig());
  mask.AddValuesFrom("# old file\nDB_PASSWORD=OldDbPassword\nTHREADS=4\nREDIS_PASS: 'OldRedisPw'\n");
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"      - DB_PASS=DbPw-secret-1", "      - DB_PASS=********"},
      {"DB_PASSWORD=whatever", "DB_PASSWORD=********"},
      {"DB_PASSWORD=", "DB_PASSWORD="},
      {"      POSTGRES_PASSWORD: \"x y\"", "      POSTGRES_PASSWORD: ********"},
      {"      - THREADS=7", "      - THREADS=7"},
      {"      - MINIO_ROOT_USER=minioadmin", "      - MINIO_ROOT_USER=minioadmin"},
      // Known values are masked wherever they appear, old ones as well.
      {"      - \"--requirepass\", \"OldRedisPw\"", "      - \"--requirepass\", \"********\""},
      {"      command: run --db OldDbPassword", "      command: run --db ********"},
      {"x=CryptKey0123456789abcdefCryptKey", "x=********"},
      {"      - MINIO_ENDPOINT=https://admin:MinioSecret-42@s3.example:9000",
       "      - MINIO_ENDPOINT=https://********:********@s3.example:9000"},
      {"      - URL=https://user:hunter22@host/", "      - URL=https://********:********@host/"},
      {"# Password on stdin, never in a process's arguments.", "# Password on stdin, never in a process's arguments."},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.Line(c.in), c.want) << c.in;
}

TEST(UnifiedDiff, HunksWithContextAndMaskedLines) {
  SecretMask mask(secretConfig());
  std::string before, after;
  for (int i = 1; i <= 20; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i == 5    ? "      - DB_PASS=NewPassword99"
              : i == 17 ? "line seventeen"
                        : "line " + std::to_string(i)) +
             std::string("\n");
  }
  after += "line 21\n";
  before.replace(before.find("line 5\n"), 7, "      - DB_PASS=DbPw-secret-1\n");
  const std::string want =
      "--- a\n+++ b\n"
      // The two lines mask alike: the new one says that the secret changed.
      "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-      - DB_PASS=********\n"
      "+      - DB_PASS=********  (valor secreto alterado)\n"
      " line 6\n line 7\n line 8\n"
      "@@ -14,7 +14,8 @@\n line 14\n line 15\n line 16\n-line 17\n+line seventeen\n line 18\n line 19\n line 20\n"
      "+line 21\n";
  EXPECT_EQ(UnifiedDiff(before, after, "a", "b", mask), want);
  EXPECT_EQ(UnifiedDiff(before, before, "a", "b", mask), "");
  EXPECT_EQ(UnifiedDiff("", "one\ntwo\n", "/dev/null", "new", mask),
            "--- /dev/null\n+++ new\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(UnifiedDiff("a\nb\n", "", "old", "new", mask), "--- old\n+++ new\n@@ -1,2 +0,0 @@\n-a\n-b\n");
}

TEST(EnvChanges, ChangedAddedAndRemovedKeysWithSecretsMasked) {
  SecretMask mask(secretConfig());
  const std::string before = "# head\nTHREADS=4\nDB_PASSWORD=DbPw-secret-1\nGONE=1\nSAME=x\n";
  const std::string after = "# head changed\nTHREADS=7\nDB_PASSWORD=Another-Pw-5\nSAME=x\nREDIS_PASSWORD=\nNEW=v\n";
  EXPECT_EQ(EnvChanges(before, after, mask),
            "  ~ THREADS: 4 -> 7\n"
            "  ~ DB_PASSWORD: ******** -> ******** (valor secreto alterado)\n"
            "  + REDIS_PASSWORD=\n"
            "  + NEW=v\n"
            "  - GONE=1\n");
  EXPECT_EQ(EnvChanges(before, before, mask), "");
  // A secret of the configuration is masked under a name the rule does not know as well.
  EXPECT_EQ(EnvChanges("X=plain\n", "X=TenantPw-9876\n", mask), "  ~ X: plain -> ********\n");
}

// A file written before values were checked, with a line break inside a
// password: the value is read and masked whole, and its second line is not
// taken for a variable of its own.
TEST(EnvChanges, AValueBrokenOverLinesIsMaskedWhole) {
  SecretMask mask(secretConfig());
  const std::string before = "# head\nDB_PASSWORD=abc\nDEFG\nTHREADS=4\nNOTE=line one\nline two\n";
  const std::string after = "# head\nDB_PASSWORD=abcDEFG\nTHREADS=4\nNOTE=line one\n";
  EXPECT_EQ(EnvChanges(before, after, mask),
            "  ~ DB_PASSWORD: ******** -> ******** (valor secreto alterado)\n"
            "  ~ NOTE: \"line one\\nline two\" -> line one\n");
  // Blanks around a value belong to it: they are not trimmed away.
  EXPECT_EQ(EnvChanges("NOTE= x \n", "NOTE=x\n", mask), "  ~ NOTE:  x  -> x\n");
}

// What apply shows of changed files holds no secret value of the
// configuration, wherever the value stands: under a secret name, under a
// name that does not say so, inside a URL, or a URL's password on its own.
TEST(UnifiedDiff, NoSecretOfTheConfigurationLeaks) {
  config::Config cfg = secretConfig();
  cfg.Manager.BalancerURL = "https://ops:BalancerPw-5@balancer.example";
  cfg.Services.WorkerRedis.Password = "********-and-more";
  SecretMask mask(cfg);
  const std::string compose =
      "services:\n  api:\n    environment:\n      - THREADS=5\n"
      "      - ADMIN=TenantPw-9876\n"
      "      - DATABASE_URL=postgres://qor:DbPw-secret-1@manager-db:5432/qor\n"
      "      - BALANCER=BalancerPw-5\n"
      "      - KEYSTORE_PIN=4321\n"
      "      - MINIO_SECRET_KEY: MinioSecret-42\n"
      "    command: [\"redis-server\", \"--requirepass\", \"********-and-more\"]\n";
  const std::string env =
      "THREADS=5\nCRYPT_KEY=CryptKey0123456789abcdefCryptKey\nADMIN=TenantPw-9876\nBALANCER=BalancerPw-5\n"
      "KEYSTORE_PIN=4321\nREDIS=********-and-more\n";
  const std::string shown = UnifiedDiff("services:\n", compose, "a", "b", mask) + EnvChanges("THREADS=4\n", env, mask);
  ASSERT_NE(shown.find("+      - THREADS=5\n"), std::string::npos) << shown;
  ASSERT_NE(shown.find("  ~ THREADS: 4 -> 5\n"), std::string::npos) << shown;
  for (const auto& secret : config::Secrets(cfg)) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " leaked:\n" << shown;
  }
  EXPECT_EQ(shown.find("and-more"), std::string::npos) << shown;
  // A name that says "key" holds a secret, whatever its value.
  EXPECT_EQ(shown.find("4321"), std::string::npos) << shown;
}

}  // namespace
}  // namespace qor::setup
