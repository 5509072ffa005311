// apply's password change against a real PostgreSQL 15: a private cluster
// that trusts its unix socket (as the official image trusts local
// connections) and asks for SCRAM passwords over TCP on 127.0.0.1. `docker`
// is a script whose `exec ... <container> sh -c SCRIPT` runs the script on
// this host with the cluster's psql.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "setup/apply.hpp"

namespace qor::setup {
namespace {

using qor::testing::TempDir;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

const char* kFakeDocker = R"SH(#!/bin/bash
set -euo pipefail
printf '%s\n' "docker $*" >> "$FAKE_CALLS"
[ "$1" = exec ] || { echo "unexpected docker $1" >&2; exit 1; }
shift
while [ "$1" = -e ]; do shift 2; done
shift  # the container
[ "$1" = sh ] && [ "$2" = -c ] || { echo "unexpected exec $*" >&2; exit 1; }
PATH="$PG_BIN:$PATH" exec "$@"
)SH";

base::ProcessOutput Bash(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  base::RealProcessRunner runner;
  base::Command c = base::Command::Collect({"bash", "-c", script});
  c.env = std::move(env);
  return runner.Run(c);
}

std::string Q(const std::string& s) { return base::ShellQuote(s); }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class PgPassword : public ::testing::Test {
 protected:
  static inline std::string dir_;
  static inline std::string skip_;
  static inline std::string as_;
  static inline int port_ = 0;

  static void SetUpTestSuite() {
    if (!base::IsRegularFile(std::string(kPgBin) + "/initdb")) {
      skip_ = "PostgreSQL 15 server binaries not installed (scripts/deps installs them)";
      return;
    }
    char tmpl[] = "/tmp/qorpgpw-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    if (::geteuid() == 0) {
      if (base::FindExecutable("runuser").empty()) {
        skip_ = "runuser missing";
        return;
      }
      as_ = "runuser -u nobody -- ";
    }
    port_ = freePort();
    const std::string hba = "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n";
    auto r = Bash("cd " + Q(dir_) + " && mkdir -m 0700 data && mkdir -m 0777 sock && mkdir -m 0755 run && " +
                  (as_.empty() ? std::string() : "chown nobody data sock run && ") + as_ + kPgBin +
                  "/initdb -D data -U qor -A trust -E UTF8 --locale=C --no-sync >init.log 2>&1 && " + as_ + "sh -c " +
                  Q("printf %s " + Q(hba) + " > data/pg_hba.conf") + " && " + as_ + kPgBin +
                  "/pg_ctl -D data -l run/server.log -w -o \"-k " + dir_ + "/sock -c listen_addresses=127.0.0.1 -p " +
                  std::to_string(port_) + " -c fsync=off\" start >/dev/null");
    if (!r.ok()) {
      // A host that has the binaries must be able to run them: fail, not skip.
      ADD_FAILURE() << "could not start a private PostgreSQL: " << base::ReadFile(dir_ + "/init.log").value_or("")
                    << base::ReadFile(dir_ + "/run/server.log").value_or("") << r.err;
      skip_ = "no server";
    }
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    (void)Bash(as_ + kPgBin + "/pg_ctl -D " + Q(dir_ + "/data") + " -m immediate -w stop >/dev/null 2>&1 || true");
    (void)base::RemoveAll(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(base::MkdirAll(tmp / "bin", 0755));
    ASSERT_TRUE(base::WriteFile(tmp / "bin/docker", kFakeDocker, 0755));
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("PATH", (tmp / "bin:" + old_path_).c_str(), 1);
    ::setenv("FAKE_CALLS", (tmp / "calls").c_str(), 1);
    ::setenv("PG_BIN", kPgBin, 1);
    ::setenv("PGHOST", (dir_ + "/sock").c_str(), 1);
    ::setenv("PGPORT", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PGHOST");
    ::unsetenv("PGPORT");
  }

  // Over the unix socket, trusted: the administrator's view.
  static base::ProcessOutput Admin(const std::string& sql) {
    return Bash(std::string(kPgBin) + "/psql -X -q -v ON_ERROR_STOP=1 -At -h " + Q(dir_ + "/sock") + " -p " +
                std::to_string(port_) + " -U qor -d postgres -c " + Q(sql));
  }
  // Over TCP with a password: what the application does.
  static bool LogsIn(const std::string& user, const std::string& password) {
    return Bash(std::string(kPgBin) + "/psql -X -q -At -h 127.0.0.1 -p " + std::to_string(port_) + " -U " + Q(user) +
                    " -d postgres -c 'select 1'",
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

}  // namespace
}  // namespace qor::setup
