// apply's password change against a real PostgreSQL 15: a private cluster
// that trusts its unix socket (as the official image trusts local
// connections) and asks for SCRAM passwords over TCP on 127.0.0.1. `docker`
// is a script whose `exec ... <container> sh -c SCRIPT` runs the script on
// this host with the cluster's psql.

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fakes/pg_cluster.hpp"
#include "setup/apply.hpp"

namespace qor::setup {
namespace {

using qor::testing::PgCluster;
using qor::testing::TempDir;

const char* kFakeDocker = R"SH(#!/bin/bash
set -euo pipefail
printf '%s\n' "docker $*" >> "$FAKE_CALLS"
[ "$1" = exec ] || { echo "unexpected docker $1" >&2; exit 1; }
shift
while [ "$1" = -e ]; do shift 2; done
shift  # the container
[ "$1" = sh ] && [ "$2" = -c ] || { echo "unexpected exec $*" >&2; exit 1; }
[ -n "${FAKE_HOOK:-}" ] && [ -f "$FAKE_HOOK" ] && . "$FAKE_HOOK"
PATH="$PG_BIN:$PATH" exec "$@"
)SH";

std::string Q(const std::string& s) { return base::ShellQuote(s); }

class PgPassword : public ::testing::Test {
 protected:
  static inline PgCluster* pg_ = nullptr;
  static inline std::string failure_;

  static void SetUpTestSuite() {
    pg_ = new PgCluster();
    failure_ = pg_->Start({.tcp = true, .hba = "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n"});
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  void SetUp() override {
    // A host with the binaries scripts/deps installs must be able to run them.
    ASSERT_EQ(failure_, "");
    ASSERT_TRUE(base::MkdirAll(tmp / "bin", 0755));
    ASSERT_TRUE(base::WriteFile(tmp / "bin/docker", kFakeDocker, 0755));
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("PATH", (tmp / "bin:" + old_path_).c_str(), 1);
    ::setenv("FAKE_CALLS", (tmp / "calls").c_str(), 1);
    ::setenv("PG_BIN", PgCluster::kBin, 1);
    ::setenv("PGHOST", pg_->SocketDir().c_str(), 1);
    ::setenv("PGPORT", std::to_string(pg_->Port()).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PGHOST");
    ::unsetenv("PGPORT");
  }

  // Over the unix socket, trusted: the administrator's view.
  static base::ProcessOutput Admin(const std::string& sql) { return pg_->Sql("postgres", sql); }
  // Over TCP with a password: what the application does.
  static bool LogsIn(const std::string& user, const std::string& password) {
    return PgCluster::Bash(std::string(PgCluster::kBin) + "/psql -X -q -At -h 127.0.0.1 -p " +
                               std::to_string(pg_->Port()) + " -U " + Q(user) + " -d postgres -c 'select 1'",
                           {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "5"}})
        .ok();
  }

  TempDir tmp;
  std::string old_path_;
};

TEST_F(PgPassword, TheRunningDatabaseTakesTheNewPasswordAndNoArgumentShowsIt) {
  struct Case {
    std::string role;
    std::string password;
  } cases[] = {
      {"qor", "Simple0ne"},
      // Quotes, backslashes, shell and psql specials, a statement end and non-ASCII letters.
      {"qor", "it's \"a\" \\back\\ $HOME `x` :'qor_role' ;-- DROP ROLE qor; cora\xc3\xa7\xc3\xa3o"},
      // A role name that needs identifier quoting, as POSTGRES_USER may.
      {"app \"we'ird\" user", "an0ther:pass word"},
  };
  ASSERT_TRUE(Admin("CREATE ROLE \"app \"\"we'ird\"\" user\" LOGIN PASSWORD 'initial-1'").ok());
  ASSERT_TRUE(Admin("ALTER ROLE qor PASSWORD 'initial-1'").ok());
  base::RealProcessRunner runner;
  for (const auto& c : cases) {
    SecretChange change;
    change.kind = SecretChange::Kind::PostgresPassword;
    change.container = "manager-db";
    change.user = c.role;
    change.database = "postgres";
    change.password = c.password;
    auto st = ChangePostgresPassword(runner, change);
    ASSERT_TRUE(st) << c.role << ": " << st.error().message();
    EXPECT_TRUE(LogsIn(c.role, c.password)) << c.role << " with the new password";
    EXPECT_FALSE(LogsIn(c.role, "initial-1")) << c.role << " still takes the old password";
    ASSERT_TRUE(Admin("ALTER ROLE " + std::string(c.role == "qor" ? "qor" : "\"app \"\"we'ird\"\" user\"") +
                      " PASSWORD 'initial-1'")
                    .ok());
  }
  // The roles are as they were: no statement hidden in a password ran.
  EXPECT_EQ(Admin("SELECT count(*) FROM pg_roles WHERE rolname IN ('qor', 'app \"we''ird\" user')").out, "2\n");
  auto calls = base::ReadFile(tmp / "calls");
  ASSERT_TRUE(calls);
  for (const auto& c : cases) EXPECT_EQ(calls->find(c.password), std::string::npos) << *calls;
}

TEST_F(PgPassword, AnUnknownRoleFailsWithoutShowingThePassword) {
  SecretChange change;
  change.kind = SecretChange::Kind::PostgresPassword;
  change.container = "manager-db";
  change.user = "nobody_here";
  change.database = "postgres";
  change.password = "Secret-Shown-Nowhere";
  base::RealProcessRunner runner;
  auto st = ChangePostgresPassword(runner, change);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("trocando a senha de \"nobody_here\" no PostgreSQL local manager-db: "),
            std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("nobody_here"), std::string::npos);
  EXPECT_EQ(st.error().message().find("Secret-Shown"), std::string::npos) << st.error().message();
}

// apply against the real database: the password changed, then a file that
// cannot take its place. The role logs in with its old password again, or,
// when that cannot be put back, the error says the database has the new one.
TEST_F(PgPassword, AFileThatCannotTakeItsPlacePutsTheOldPasswordBack) {
  for (bool restoreFails : {false, true}) {
    SCOPED_TRACE(restoreFails ? "the old password cannot go back" : "the old password goes back");
    ASSERT_TRUE(Admin("ALTER ROLE qor PASSWORD 'Old-Pass-1'").ok());
    TempDir root;
    const std::string env = root / "etc/zolt/manager/config/.env";
    const std::string compose = root / "opt/qor/etc/docker-compose-manager.yml";
    ASSERT_TRUE(base::MkdirAll(root / "etc/zolt/manager/config", 0700));
    ASSERT_TRUE(base::MkdirAll(root / "opt/qor/etc", 0755));
    ASSERT_TRUE(base::WriteFile(env, "DB_PASSWORD=Old-Pass-1\n", 0600));
    ASSERT_TRUE(base::WriteFile(compose, "POSTGRES_PASSWORD=Old-Pass-1\n", 0640));
    ApplyPlan plan;
    plan.stacks = {"manager"};
    auto planned = [](FileKind kind, const std::string& path, mode_t mode, const std::string& current,
                      const std::string& text) {
      PlannedFile f;
      f.kind = kind;
      f.stack = "manager";
      f.path = path;
      f.text = text;
      f.mode = mode;
      f.exists = true;
      f.current = current;
      return f;
    };
    plan.files = {
        planned(FileKind::Env, env, 0600, "DB_PASSWORD=Old-Pass-1\n", "DB_PASSWORD=New-Pass-2\n"),
        planned(FileKind::Compose, compose, 0640, "POSTGRES_PASSWORD=Old-Pass-1\n", "POSTGRES_PASSWORD=New-Pass-2\n"),
    };
    SecretChange change;
    change.kind = SecretChange::Kind::PostgresPassword;
    change.stack = "manager";
    change.container = "manager-db";
    change.user = "qor";
    change.database = "postgres";
    change.password = "New-Pass-2";
    change.old_password = "Old-Pass-1";
    change.key = "services.manager_db";
    plan.secrets = {change};
    // The first ALTER ROLE runs with the Compose file's name taken by a
    // directory; the second fails before it reaches the database when
    // restoreFails.
    ASSERT_TRUE(base::WriteFile(tmp / "hook",
                                "if [ ! -e " + Q(root / "hooked") + " ]; then touch " + Q(root / "hooked") +
                                    "; rm -f " + Q(compose) + "; mkdir " + Q(compose) + "; " +
                                    (restoreFails ? "else echo 'database gone' >&2; exit 1; " : "") + "fi\n",
                                0644));
    ::setenv("FAKE_HOOK", (tmp / "hook").c_str(), 1);
    base::RealProcessRunner runner;
    qor::testing::FakeTerminal term;
    ApplyOptions opts{runner, qor::testing::DiscardLogger(), base::HostPaths::Under(root.path())};
    auto st = ApplyChanges(plan, opts, term);
    ::unsetenv("FAKE_HOOK");
    ASSERT_FALSE(st);
    const std::string msg = st.error().message();
    EXPECT_EQ(msg.find("-Pass-"), std::string::npos) << msg;
    EXPECT_EQ(base::ReadFile(env).value_or(""), "DB_PASSWORD=Old-Pass-1\n");
    if (!restoreFails) {
      EXPECT_TRUE(LogsIn("qor", "Old-Pass-1"));
      EXPECT_FALSE(LogsIn("qor", "New-Pass-2"));
      EXPECT_TRUE(msg.starts_with("nada foi alterado (")) << msg;
    } else {
      EXPECT_TRUE(LogsIn("qor", "New-Pass-2"));
      EXPECT_NE(msg.find("  - o PostgreSQL local manager-db tem a senha NOVA do usuario \"qor\" (a de "
                         "services.manager_db.password no qor.yml)\n"),
                std::string::npos)
          << msg;
      EXPECT_NE(msg.find("rode 'qorctl apply'"), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace qor::setup
