// A backup taken from one real PostgreSQL database restores into another
// with the same rows. The server is a private cluster on a unix socket in a
// temporary directory; `docker` is a script whose exec and cp forward to the
// local pg_dump, psql and file copies.

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "fakes/pg_cluster.hpp"
#include "fixture.hpp"
#include "test_util.hpp"

namespace qor::backup {
namespace {

using testing::Bash;
using testing::PutFile;
using testing::Q;
using testing::TempDir;

// Each container is a directory under FAKE_ROOT. An exec argument starting with /tmp/ is moved
// there, so /tmp/x.sql in manager-db becomes $FAKE_ROOT/manager-db/tmp/x.sql; other arguments pass
// unchanged. For cp, the third argument is split at its first colon into container and path, and
// parent directories are made first. The shell's exec hands over the standard streams and exit
// status, so callers see the real tool's result. Anything unexpected exits 1 instead of passing
// silently.
const char* kFakeDocker = R"SH(#!/bin/bash
set -euo pipefail
echo "docker $*" >> "$FAKE_ROOT/calls"
case "$1" in
  exec)
    shift; container="$1"; shift; prog="$1"; shift
    args=()
    for a in "$@"; do
      case "$a" in /tmp/*) args+=("$FAKE_ROOT/$container$a");; *) args+=("$a");; esac
    done
    case "$prog" in
      pg_dump|psql) exec "$PG_BIN/$prog" -h "$PG_SOCK" "${args[@]}";;
      rm) exec rm "${args[@]}";;
    esac
    echo "unexpected program $prog" >&2; exit 1;;
  cp)
    c="${3%%:*}"; p="${3#*:}"
    mkdir -p "$FAKE_ROOT/$c$(dirname "$p")"
    exec cp "$2" "$FAKE_ROOT/$c$p";;
esac
echo "unexpected docker $1" >&2; exit 1
)SH";

// The cluster is shared by the whole suite, while each test gets its own host tree. Databases
// outlive the test that made them, so each test must create its own names: src and dst in one,
// keep in the other.
class PgRoundTrip : public ::testing::Test {
 protected:
  static inline testing::PgCluster* pg_ = nullptr;
  // Empty after a successful start, otherwise the reason. It is stored rather than asserted on the
  // spot so that SetUp can fail each test with it.
  static inline std::string failure_;

  static void SetUpTestSuite() {
    pg_ = new testing::PgCluster();
    failure_ = pg_->Start({});
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  void SetUp() override {
    // A host with the binaries scripts/deps installs must be able to run them.
    ASSERT_EQ(failure_, "");
    PutFile(host.tmp / "bin/docker", kFakeDocker, 0755);
    // Copied before PATH changes, because setenv may invalidate the pointer from getenv. The
    // script's directory then goes in front, so a search for docker finds the script before any
    // installed one.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("PATH", (host.tmp / "bin:" + old_path_).c_str(), 1);
    ::setenv("FAKE_ROOT", (host.tmp / "containers").c_str(), 1);
    ::setenv("PG_SOCK", pg_->SocketDir().c_str(), 1);
    ::setenv("PG_BIN", testing::PgCluster::kBin, 1);
    (void)base::MkdirAll(host.tmp / "containers", 0755);
  }
  void TearDown() override {
    // gtest calls TearDown even when an assertion stops SetUp. The saved path is still empty then,
    // and writing it back would wipe PATH.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  static base::ProcessOutput Sql(const std::string& db, const std::string& sql) { return pg_->Sql(db, sql); }

  testing::HostRoot host;
  std::string old_path_;
};

// Fills two databases with conflicting content, backs up src, looks inside the archive, restores
// it over dst and compares the two through SQL.
TEST_F(PgRoundTrip, RestoredDatabaseHoldsExactlyTheArchivedData) {
  ASSERT_TRUE(Sql("postgres", "CREATE DATABASE src").ok());
  ASSERT_TRUE(Sql("postgres", "CREATE DATABASE dst").ok());
  auto made =
      Sql("src",
          "CREATE TABLE tenant (id serial PRIMARY KEY, slug text UNIQUE NOT NULL);"
          "CREATE TABLE item (id bigserial PRIMARY KEY, tenant_id int REFERENCES tenant(id),"
          " name text, note text, price numeric(10,2), data jsonb, seen timestamptz);"
          "CREATE VIEW priced AS SELECT name, price FROM item WHERE price IS NOT NULL;"
          "CREATE SCHEMA audit; CREATE TABLE audit.event (id int PRIMARY KEY, what text);"
          "INSERT INTO audit.event VALUES (1, 'archived');"
          "INSERT INTO tenant (slug) VALUES ('acme'), ('zeta');"
          "INSERT INTO item (tenant_id, name, note, price, data, seen) VALUES"
          " (1, 'tab\there', E'line1\\nline2 \\\\ back', 10.5, '{\"k\": [1, 2]}', '2026-02-17 12:00:00+00'),"
          " (2, 'quote''s \"dq\"', NULL, NULL, NULL, NULL),"
          " (1, 'acentua\u00e7\u00e3o \u2014 \u65e5\u672c', '$1; DROP TABLE x', 0, 'null', now());"
          "INSERT INTO item (tenant_id, name, price) SELECT 2, 'gen-' || g, g / 7.0 FROM generate_series(1, 3000) g;");
  // The rows cover what a text dump can mangle: a tab, a newline, a backslash, both quote kinds,
  // non-ASCII text, SQL NULL beside JSON null, and rounded numerics (1 / 7.0 is stored as 0.14).
  // Three literal rows take ids 1 to 3 and the generated ones 4 to 3003.
  ASSERT_TRUE(made.ok()) << made.err;
  // The target already holds data: the same tables with other rows, a table
  // and a schema the archive does not know.
  auto other = Sql("dst",
                   "CREATE TABLE tenant (id serial PRIMARY KEY, slug text UNIQUE NOT NULL);"
                   "CREATE TABLE item (id bigserial PRIMARY KEY, tenant_id int, name text, note text,"
                   " price numeric(10,2), data jsonb, seen timestamptz);"
                   "INSERT INTO tenant (slug) VALUES ('acme'), ('other'), ('third');"
                   "INSERT INTO item (id, tenant_id, name) VALUES (1, 1, 'stale'), (9999, 3, 'only in target');"
                   "CREATE TABLE leftover (x int); INSERT INTO leftover VALUES (1);"
                   "CREATE SCHEMA scratch; CREATE TABLE scratch.t (y int);"
                   "CREATE SCHEMA audit; CREATE TABLE audit.event (id int PRIMARY KEY, what text);"
                   "INSERT INTO audit.event VALUES (1, 'stale'), (2, 'only in target');");
  // Item 1 and event 1 share primary keys with archived rows, so a replay that merely appended
  // would collide, and item 9999 would survive one that only overwrote matching ids.
  ASSERT_TRUE(other.ok()) << other.err;

  PutFile(host.paths.Config + "/docker-compose-manager.yml", "name: qor-manager\n", 0640);
  host.cfg.Services.ManagerDB.Name = "src";
  host.cfg.Services.ManagerDB.User = "qor";
  // Commands are really spawned here, which is why the PATH set in SetUp matters.
  base::RealProcessRunner real;
  testing::FakeClock clock;
  Runner runner(host.cfg, host.paths, host.dirs(), real, clock, testing::DiscardLogger());
  auto res = runner.Run({.db = Want::Yes, .stacks = {"manager"}});
  ASSERT_TRUE(res) << res.error().message();

  // Drops the 7 characters of ".tar.gz": qor-backup-x.tar.gz gives qor-backup-x, the directory at
  // the top of the archive.
  std::string b = base::BaseName(res->archive).substr(0, base::BaseName(res->archive).size() - 7);
  auto dump = Bash("tar -xzOf " + Q(res->archive) + " " + Q(b + "/db/manager-db.sql"));
  ASSERT_TRUE(dump.ok()) << dump.err;
  EXPECT_NE(dump.out.find("CREATE TABLE public.item"), std::string::npos);
  // Ownership and grants name roles that the target server may not have, and replaying them there
  // would fail.
  EXPECT_EQ(dump.out.find("OWNER TO"), std::string::npos) << "dumped with --no-owner";
  EXPECT_EQ(dump.out.find("GRANT "), std::string::npos) << "dumped with --no-privileges";

  // Only the database name differs, so the archive of src is replayed into dst.
  config::Config restoreCfg = host.cfg;
  restoreCfg.Services.ManagerDB.Name = "dst";
  Restorer restorer(restoreCfg, host.paths, host.dirs(), real, clock, testing::DiscardLogger());
  auto file = ArchiveFile::Open(res->archive).value();
  auto verified = VerifyArchive(file);
  ASSERT_TRUE(verified) << verified.error().message();
  auto st = restorer.Run(file, *verified, {.db = true, .safety_copy = false});
  ASSERT_TRUE(st) << st.error().message();

  // Without ORDER BY the row order is unspecified and equal tables could print differently.
  const std::string rows = "SELECT id, tenant_id, name, note, price, data, seen FROM item ORDER BY id";
  auto a = Sql("src", rows);
  auto z = Sql("dst", rows);
  // Two failed queries would both give empty output and compare equal, so success is checked
  // first.
  ASSERT_TRUE(a.ok() && z.ok()) << a.err << z.err;
  EXPECT_EQ(Sql("dst", "SELECT count(*) FROM item").out, "3003\n");
  EXPECT_EQ(a.out, z.out);
  EXPECT_EQ(Sql("src", "SELECT * FROM tenant ORDER BY id").out, Sql("dst", "SELECT * FROM tenant ORDER BY id").out);
  // Both the stale text of event 1 and the extra event 2 must be gone.
  EXPECT_EQ(Sql("dst", "SELECT * FROM audit.event ORDER BY id").out, "1|archived\n");
  // The target's own rows had explicit ids, so its old sequence would have handed out 1 and
  // collided with a restored row. This call uses up a value, so a second one would return 3005.
  EXPECT_EQ(Sql("dst", "SELECT nextval('item_id_seq')").out, "3004\n") << "sequences come back too";
  EXPECT_EQ(Sql("dst", "SELECT count(*) FROM priced").out, Sql("src", "SELECT count(*) FROM priced").out);
  // Views are listed too, so src yields audit.event,public.item,public.priced,public.tenant;
  // leftover and scratch.t must not appear.
  EXPECT_EQ(Sql("dst",
                "SELECT string_agg(table_schema || '.' || table_name, ',' ORDER BY table_schema, table_name) FROM "
                "information_schema.tables WHERE table_schema NOT IN ('pg_catalog', 'information_schema')")
                .out,
            Sql("src",
                "SELECT string_agg(table_schema || '.' || table_name, ',' ORDER BY table_schema, table_name) FROM "
                "information_schema.tables WHERE table_schema NOT IN ('pg_catalog', 'information_schema')")
                .out)
      << "tables only the target had are gone";
  // A directory that does not exist also counts as empty here.
  EXPECT_EQ(Bash("ls -A " + Q(host.tmp / "containers/manager-db/tmp") + " 2>/dev/null || true").out, "")
      << "the dump is removed from the container after the replay";
}

// Replays a hand-made dump that breaks at its third statement, after the earlier ones have already
// changed the database.
TEST_F(PgRoundTrip, FailedReplayLeavesTheDatabaseAsItWas) {
  ASSERT_TRUE(Sql("postgres", "CREATE DATABASE keep").ok());
  ASSERT_TRUE(Sql("keep", "CREATE TABLE t (id int); INSERT INTO t VALUES (7);").ok());
  TempDir t;
  PutFile(t / "tree/qor-backup-bad/db/manager-db.sql",
          "CREATE TABLE t (id int);\nINSERT INTO t VALUES (1);\nINSERT INTO missing VALUES (2);\nINSERT INTO t VALUES "
          "(3);\n");
  // Packing from the parent keeps qor-backup-bad/db/manager-db.sql as the member path, the same
  // layout a real backup has.
  ASSERT_TRUE(Bash("tar -C " + Q(t / "tree") + " -czf " + Q(t / "bad.tar.gz") + " qor-backup-bad").ok());
  config::Config cfg = host.cfg;
  cfg.Services.ManagerDB.Name = "keep";
  cfg.Services.ManagerDB.User = "qor";
  base::RealProcessRunner real;
  testing::FakeClock clock;
  Restorer restorer(cfg, host.paths, host.dirs(), real, clock, testing::DiscardLogger());
  auto file = ArchiveFile::Open(t / "bad.tar.gz").value();
  auto verified = VerifyArchive(file);
  // The archive itself must pass, so that the failure below comes from the replay.
  ASSERT_TRUE(verified) << verified.error().message();
  auto st = restorer.Run(file, *verified, {.db = true, .safety_copy = false});
  ASSERT_FALSE(st);
  // The dump creates t although keep already has one. Reaching the error about "missing" therefore
  // shows that the old t was out of the way by then, and that the server's own text reaches the
  // caller.
  EXPECT_NE(st.error().message().find("ERROR:  relation \"missing\" does not exist"), std::string::npos)
      << st.error().message();
  // A 1 here would be the dump's row left behind, and empty output would mean the old table was
  // lost.
  EXPECT_EQ(Sql("keep", "SELECT id FROM t").out, "7\n") << "the whole replay was undone";
}

}  // namespace
}  // namespace qor::backup
