/*
 * Runs qorctl backup as a process in a sandboxed host with a fake docker, then checks its exit
 * status, its output, the archive and what is left on disk. A test seeds the host first, runs the
 * command, takes the archive's path from standard output and maps it with HostPath before opening
 * it from outside. The clean-up tests first build older archives whose manifests agree with the
 * time in their names. The tests of signals and of runs side by side wrap the command in a shell
 * script, which keeps step with the fake dump through marker files in the containers directory.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

#include "backup/manifest.hpp"
#include "backup_fixture.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

namespace qor::testing {
namespace {

// The archive is read with the system's tar, not with qorctl's own code. A failure is reported but
// does not end the test, and the names listed so far are still returned.
std::vector<std::string> TarList(const std::string& path) {
  base::RealProcessRunner r;
  auto out = r.Run(base::Command::Collect({"tar", "-tzf", path}));
  EXPECT_TRUE(out.ok()) << out.err;
  return base::SplitLines(out.out);
}

// Compares whole entries, so a directory name does not match the files below it.
bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The test framework builds a new object for each test, so every test has its own sandbox and
// needs its own seeding.
class BackupCommand : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a machine without the sandbox
  // reports skipped tests, not failed ones.
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  }
  BackupSandbox sb_;
};

TEST_F(BackupCommand, AllPartsArchiveAndSummary) {
  sb_.SeedHost();
  auto r = sb_.Run({"--skip-prereqs", "backup", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  // The match covers the whole path. It must hold before the fixed offsets below are used to cut
  // the name out of it.
  ASSERT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup-\\d{8}-\\d{6}\\.tar\\.gz"))) << r.out;
  // The steps are searched for as one piece of text, which fixes their order and allows no other
  // line between them.
  EXPECT_NE(r.out.find("  configuracao...\n  databases...\n  S3/MinIO...\n  compactando...\n"), std::string::npos)
      << r.out;
  // The summary names the dump after the service, worker-agent-db, while its file in the archive
  // is db/worker-db.sql.
  EXPECT_NE(r.out.find("\033[32m✓\033[0m Backup salvo em: " + archive +
                       "\n\n"
                       "  \033[32m✓\033[0m Configuracoes (/etc/zolt/ + qor.yml)\n"
                       "  \033[32m✓\033[0m Banco de dados (pg_dump): manager-db, worker-agent-db\n"
                       "  \033[32m✓\033[0m Arquivos S3/MinIO: manager-minio\n"
                       "\nPara restaurar: qorctl restore " +
                       archive + " --all\n"),
            std::string::npos)
      << r.out;

  // "/opt/qor/bkp/" has 13 characters and ".tar.gz" has 7. A path of 46 characters such as
  // /opt/qor/bkp/qor-backup-20250101-000000.tar.gz leaves 46 - 13 - 7 = 26, the name
  // qor-backup-20250101-000000.
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  auto names = TarList(sb_.HostPath(archive));
  ASSERT_FALSE(names.empty());
  // The first entry is the top directory, named like the archive without its extension; the files
  // looked for next lie under it.
  EXPECT_EQ(names[0], base);
  for (const char* want :
       {"/config/qor.yml", "/config/docker-compose-manager.yml", "/config/traefik/config/dynamic.yml",
        "/env-config/manager/config/.env", "/env-config/worker-agent/config/.env", "/db/manager-db.sql",
        "/db/worker-db.sql", "/s3/docs/a.txt", "/manifest.json"}) {
    EXPECT_TRUE(Has(names, base + want)) << want;
  }
  // Only the owner may read the archive, since it holds qor.yml, the .env files and the dumps.
  EXPECT_EQ(sb_.HostMode(archive), 0600);
  // Quotes, a dollar sign, a semicolon and spaces must reach the container unchanged, with no
  // shell interpreting them on the way.
  EXPECT_EQ(sb_.Container("secret-seen"), "minio secret 'with' $pecial;chars");
  // Command lines can be read in the process list, so the secret must not be in one. The search
  // leaves out the dollar sign so that an escaped form would be found as well.
  for (const auto& call : sb_.Calls("docker")) EXPECT_EQ(call.find("pecial"), std::string::npos) << call;
  EXPECT_EQ(sb_.Listing(sb_.containers() + "/manager-minio/tmp"), "") << "cleaned in the container";
}

TEST_F(BackupCommand, OneServiceGetsItsSuffixAndOnlyItsParts) {
  sb_.SeedHost();
  // --all selects every kind of part, while the service name limits whose parts are taken.
  auto r = sb_.Run({"--skip-prereqs", "backup", "worker-agent", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  // The service worker-agent is shortened to "worker" in the archive's name.
  ASSERT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup_worker-\\d{8}-\\d{6}\\.tar\\.gz")))
      << r.out;
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  auto names = TarList(sb_.HostPath(archive));
  EXPECT_TRUE(Has(names, base + "/db/worker-db.sql"));
  EXPECT_FALSE(Has(names, base + "/db/manager-db.sql"));
  EXPECT_FALSE(Has(names, base + "/env-config/manager"));
  EXPECT_FALSE(Has(names, base + "/s3"));
  // Under --all, a part that this host or service does not have is only noted, and the exit status
  // stays 0.
  EXPECT_NE(r.out.find("  - Arquivos S3/MinIO: nenhum neste host\n"), std::string::npos) << r.out;
}

TEST_F(BackupCommand, OutputDirectoryAndAllWord) {
  sb_.SeedHost();
  // "ALL" in capitals means every service, so the name below carries no service suffix.
  auto r = sb_.Run({"--skip-prereqs", "backup", "ALL", "--config", "--output", "/opt/qor/elsewhere"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  EXPECT_TRUE(std::regex_match(archive, std::regex("/opt/qor/elsewhere/qor-backup-\\d{8}-\\d{6}\\.tar\\.gz"))) << r.out;
  EXPECT_EQ(r.out.find("Banco de dados"), std::string::npos);
  // A backup of the configuration alone needs no container, so docker is not called even once.
  EXPECT_TRUE(sb_.Calls("docker").empty());
}

TEST_F(BackupCommand, NoPartSelected) {
  sb_.SeedHost();
  auto r = sb_.Run({"--skip-prereqs", "backup"});
  EXPECT_EQ(r.exit_code, 1);
  // The whole of standard error is compared, so nothing else may be printed there.
  EXPECT_EQ(r.err, "Erro: especifique ao menos uma opcao: --all, --config, --db, --s3\n");
}

TEST_F(BackupCommand, MissingConfigurationComesFirst) {
  // These are the same arguments as in the test above, but on a host that was not seeded. The
  // complaint is now about the configuration, so loading it comes before the check for parts.
  auto r = sb_.Run({"--skip-prereqs", "backup"});
  EXPECT_EQ(r.exit_code, 1);
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("Erro: carregando config: ", 0), 0u) << r.err;
}

TEST_F(BackupCommand, FailedDumpLeavesNoArchive) {
  sb_.SeedHost();
  // This docker fails whatever it is asked, writing its reason to standard error as pg_dump would.
  sb_.AddFake("docker", "echo 'pg_dump: error: server closed the connection' >&2; exit 1");
  auto r = sb_.Run({"--skip-prereqs", "backup", "--db"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("Erro: backup db: pg_dump manager-db: exit status 1: pg_dump: error: server closed the connection"),
      std::string::npos)
      << r.err;
  // The step is marked as failed on standard output, while the reason goes to standard error.
  EXPECT_NE(r.out.find("\033[31m✗\033[0m Realizando backup de todos os servicos..."), std::string::npos) << r.out;
  base::RealProcessRunner run;
  // One listing covers the archive directory and the work directory, and -A includes hidden names,
  // so a partial file with a leading dot would show too.
  auto ls = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/bkp"), sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(ls.out.find("qor-backup"), std::string::npos) << ls.out;
}

TEST_F(BackupCommand, AnArchiveNameAlreadyTakenIsNeverReplaced) {
  sb_.SeedHost();
  // Whatever second the run falls in, its name is already taken.
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  // This takes 32 names, from one second before now to 30 seconds after, so that a run that starts
  // a little late still meets a taken one.
  for (int i = -1; i <= 30; ++i) {
    std::string name = "/opt/qor/bkp/qor-backup-" + base::LocalStamp(now + std::chrono::seconds(i)) + ".tar.gz";
    sb_.WriteHostFile(name, "configuration backup with the key\n", 0600);
    taken.push_back(name);
  }
  auto r = sb_.Run({"--skip-prereqs", "backup", "--db"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  // The free name is found by adding "-2" before the extension.
  EXPECT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup-\\d{8}-\\d{6}-2\\.tar\\.gz"))) << r.out;
  // Each earlier file must keep its content, which a rename over it or a truncating open would
  // destroy.
  for (const auto& name : taken) EXPECT_EQ(sb_.ReadHostFile(name), "configuration backup with the key\n") << name;
  // The cut name includes the "-2", so the check below also shows that the directory inside the
  // archive follows the final name.
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  EXPECT_TRUE(Has(TarList(sb_.HostPath(archive)), base + "/db/manager-db.sql"));
}

TEST_F(BackupCommand, DatabaseOnlyHost) {
  // Only the configuration is seeded, not the whole host, so the database files written next are
  // the only stack present.
  sb_.SeedConfig("acme");
  sb_.WriteHostFile("/opt/qor/etc/docker-compose-database.yml", "name: qor-database\n", 0640);
  sb_.WriteHostFile("/etc/zolt/database/config/.env", "POSTGRES=1\n", 0600);
  (void)base::WriteFile(sb_.containers() + "/qor-database.db", "standalone row\n", 0644);

  auto db = sb_.Run({"--skip-prereqs", "backup", "--db"});
  ASSERT_EQ(db.exit_code, 0) << db.err;
  EXPECT_NE(db.out.find("Banco de dados (pg_dump): qor-database\n"), std::string::npos) << db.out;
  std::string archive = BackupSandbox::ArchiveFrom(db.out);
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  base::RealProcessRunner run;
  // With -O tar writes the file's content to standard output, so the dump can be compared without
  // unpacking anything.
  auto dump = run.Run(base::Command::Collect({"tar", "-xzOf", sb_.HostPath(archive), base + "/db/database-db.sql"}));
  EXPECT_EQ(dump.out, "standalone row\n") << dump.err;
  // The comparison is exact: one dump command, with no other call to docker before or after it.
  EXPECT_EQ(sb_.Calls("docker"),
            (std::vector<std::string>{"docker exec qor-database pg_dump -U qor -d qor --no-owner --no-privileges"}));

  // --all succeeds without any object storage here, while the run below asks for --s3 by name and
  // must fail.
  auto all = sb_.Run({"--skip-prereqs", "backup", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.out.find("  - Arquivos S3/MinIO: nenhum neste host\n"), std::string::npos) << all.out;

  auto s3 = sb_.Run({"--skip-prereqs", "backup", "--s3"});
  EXPECT_EQ(s3.exit_code, 1);
  EXPECT_NE(
      s3.err.find(
          "Erro: backup s3: nenhum armazenamento S3/MinIO para backup neste host (stacks instalados: database)\n"),
      std::string::npos)
      << s3.err;
  // With no archive reported, ArchiveFrom gives an empty string.
  EXPECT_EQ(BackupSandbox::ArchiveFrom(s3.out), "");
}

TEST_F(BackupCommand, SigtermDuringASlowDumpLeavesNothingAndNoChild) {
  sb_.SeedHost();
  (void)base::WriteFile(sb_.containers() + "/slow-dump", "", 0644);
  // Sends SIGTERM to qorctl once the dump has started.
  const std::string script =
      "me=$$; d=\"$0\"\n"
      "( for i in $(seq 1 2000); do [ -e \"$d/dump-started\" ] && break; sleep 0.01; done; kill -TERM $me ) &\n"
      "exec \"$@\"\n";
  // The wrapper ends in exec, which keeps the process ID, so the ID saved in "me" belongs to
  // qorctl by the time the signal is sent. The watcher polls up to 2000 times at 0.01 seconds,
  // about 20 seconds, well within the limit of 60.
  auto r = sb_.RunArgv(sb_.WrappedCommandLine({"--skip-prereqs", "backup", "--all"}, script, sb_.containers()), "",
                       std::chrono::seconds(60));
  // Ended as every command ends on a signal: one line with what was left,
  // the status of a process that signal ended.
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.out << r.err;
  EXPECT_NE(r.err.find("Interrompido (SIGTERM): nenhum backup foi gravado; os arquivos temporarios foram removidos\n"),
            std::string::npos)
      << r.err;
  // An interruption has its own message and must not be reported as an ordinary error as well.
  EXPECT_EQ(r.err.find("Erro:"), std::string::npos) << r.err;
  // Without this, a signal that came before the dump would leave the same empty directories and
  // the checks below would prove nothing.
  ASSERT_TRUE(base::PathExists(sb_.containers() + "/dump-started")) << "the dump ran";
  pid_t sleeper = std::stoi(sb_.Container("sleep.pid"));
  // The file is gone once the process has ended and been collected; the read then fails and counts
  // as not running.
  auto stat = base::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
  // The state letter follows the name in parentheses, so ") Z" means a process that has ended but
  // is not yet collected. The name is checked too, because the ID may already belong to another
  // process.
  bool running = stat && stat->find(") Z") == std::string::npos && stat->find("sleep") != std::string::npos;
  EXPECT_FALSE(running) << "the dump's child was stopped: " << stat.value_or("");
  // When the check has failed, the stray process is ended here so that it does not outlive the
  // test.
  if (running) ::kill(sleeper, SIGKILL);
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "") << "work directory removed";
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), "") << "no archive, no partial file";
}

// The manifest time (UTC) of a name's stamp, which is local time.
std::string CreatedFor(const std::string& stamp) {
  std::tm tm{};
  ::strptime(stamp.c_str(), "%Y%m%d-%H%M%S", &tm);
  // -1 lets mktime work out whether summer time applied on that date; 0 would shift stamps made in
  // summer by an hour. In a zone three hours behind UTC, "20250102-000000" becomes
  // "2025-01-02T03:00:00Z".
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // The text takes 20 characters and its end mark, so 32 bytes are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// An archive as GNU tar writes it, named "qor-backup-<stamp>.tar.gz", with a
// manifest of `host` made at the stamp's time. It holds the files of
// `parts` and the manifest lists them, unless `forged`: then it holds the
// manifest alone, claiming the parts.
void PutArchive(BackupSandbox& sb, const std::string& stamp, const std::string& host,
                const std::vector<std::string>& parts, bool forged = false) {
  backup::Manifest m;
  // The manifest and the file name tell the same time, so a test sets an archive's age through the
  // stamp alone.
  m.created = CreatedFor(stamp);
  m.host = host;
  m.parts = parts;
  m.stacks = {"manager", "worker", "alert-report", "database", "s3"};
  std::string top = "qor-backup-" + stamp;
  // The files are gathered outside the backup directory, so that only the finished archive appears
  // there.
  std::string src = sb.dir() + "/made/" + top;
  // Writes one file and records its path, size and digest together, which keeps the manifest true
  // to the content.
  auto put = [&](const std::string& rel, const std::string& content) {
    // Returning before both steps leaves a manifest that claims parts but lists no files for them.
    if (forged) return;
    (void)base::MkdirAll(base::DirName(src + "/" + rel), 0755);
    (void)base::WriteFile(src + "/" + rel, content, 0600);
    base::Sha256 sha;
    sha.Update(content);
    m.files.push_back({rel, content.size(), sha.HexDigest().value()});
  };
  // "db" yields two dumps, which is why the clean-up's output speaks of "db de manager, worker".
  for (const auto& p : parts) {
    if (p == "config") put("config/qor.yml", "crypt:\n  key: the-only-copy\n");
    if (p == "db") {
      put("db/manager-db.sql", "manager rows\n");
      put("db/worker-db.sql", "worker rows\n");
    }
    if (p == "s3") put("s3/docs/a.txt", "object\n");
  }
  (void)base::MkdirAll(src, 0755);
  (void)base::WriteFile(src + "/manifest.json", backup::ManifestJSON(m), 0600);
  (void)base::MkdirAll(sb.HostPath("/opt/qor/bkp"), 0755);
  base::RealProcessRunner r;
  // -C makes the names in the archive start at the top directory instead of holding the sandbox's
  // path. A fatal assertion like this one is allowed only in a function that returns void.
  ASSERT_TRUE(r.Run(base::Command::Quiet(
                        {"tar", "-C", sb.dir() + "/made", "-czf", sb.HostPath("/opt/qor/bkp/" + top + ".tar.gz"), top}))
                  .ok());
}

// The clean-up compares an archive's host with the machine's name, so the made archives need the
// real one. The last byte is held back because a name that is cut short may come without its end
// mark.
std::string ThisHost() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(BackupCommand, KeepGoesByWhatEachArchiveHoldsAndDryRunOnlyTells) {
  sb_.SeedHost();
  std::string me = ThisHost();
  // The only configuration archive (with the encryption key), two older
  // database ones, a full archive of another host sharing the directory,
  // and a file that only looks like an archive.
  PutArchive(sb_, "20250101-000000", me, {"config"});
  // With --keep 1 this archive is surplus, as the next one is newer and holds the same part.
  PutArchive(sb_, "20250102-000000", me, {"db"});
  PutArchive(sb_, "20250103-000000", me, {"db"});
  // It is newer and holds everything, so counting it would make the archives of this host
  // removable. It must be neither counted nor removed.
  PutArchive(sb_, "20250104-000000", me + "-other", {"config", "db", "s3"});
  // The content is plain text, so no manifest can be read from it whatever its name says.
  sb_.WriteHostFile("/opt/qor/bkp/qor-backup-20250105-000000.tar.gz", "old", 0600);
  const std::string before =
      "qor-backup-20250101-000000.tar.gz\nqor-backup-20250102-000000.tar.gz\nqor-backup-20250103-000000.tar.gz\n"
      "qor-backup-20250104-000000.tar.gz\nqor-backup-20250105-000000.tar.gz\n";
  ASSERT_EQ(sb_.HostListing("/opt/qor/bkp"), before);

  // No part is named here: a dry run of the clean-up makes no backup and so needs none.
  auto dry = sb_.Run({"--skip-prereqs", "backup", "--keep", "1", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("Seriam removidos:\n  /opt/qor/bkp/qor-backup-20250102-000000.tar.gz (criado em " +
                         CreatedFor("20250102-000000") +
                         ")\n      tudo o que contem (db de manager, worker) esta em 1 backup(s) mais novo(s) deste "
                         "host\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("backup de outro host (" + me + "-other)"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("qor-backup-20250105-000000.tar.gz\n      archive ilegivel"), std::string::npos) << dry.out;
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), before) << "a dry run removes nothing and backs up nothing";
  EXPECT_TRUE(sb_.Calls("docker").empty());

  auto json = sb_.Run({"--skip-prereqs", "backup", "--keep", "1", "--dry-run", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  // The five files split into one to remove, two kept (the configuration of January 1 and the
  // database of January 3) and two ignored (the other host's and the unreadable one).
  EXPECT_EQ(doc["remove"].size(), 1u);
  EXPECT_EQ(doc["remove"][0]["path"], "/opt/qor/bkp/qor-backup-20250102-000000.tar.gz");
  EXPECT_EQ(doc["remove"][0]["parts"], nlohmann::json({"db"}));
  EXPECT_EQ(doc["kept"].size(), 2u);
  EXPECT_EQ(doc["ignored"].size(), 2u);

  // The hourly database backup: the configuration archive stays.
  auto r = sb_.Run({"--skip-prereqs", "backup", "--db", "--keep", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  EXPECT_NE(r.out.find("Backup antigo removido: /opt/qor/bkp/qor-backup-20250102-000000.tar.gz\n"), std::string::npos)
      << r.out;
  // The run's own archive is now the newest with a database, so the one of January 3 is surplus as
  // well and both old dumps go, where the dry run named only one. The new name sorts last because
  // its stamp is later than the planted ones.
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"),
            "qor-backup-20250101-000000.tar.gz\nqor-backup-20250104-000000.tar.gz\n"
            "qor-backup-20250105-000000.tar.gz\n" +
                base::BaseName(archive) + "\n");

  // Zero would leave no backup to keep, so it is refused as a value before anything is written.
  auto bad = sb_.Run({"--skip-prereqs", "backup", "--config", "--keep", "0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Erro: --keep: esperado um numero inteiro maior que zero, recebido \"0\"\n");
  // --dry-run covers only the clean-up, so without --keep it is refused and does not turn into a
  // real backup.
  auto alone = sb_.Run({"--skip-prereqs", "backup", "--all", "--dry-run"});
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_NE(alone.err.find("Erro: --dry-run so vale junto com --keep N"), std::string::npos) << alone.err;
}

// A forged archive beside real ones: a tar holding only a manifest that
// claims every part, dated in the future. It decides nothing: the dry run
// and the real clean-up leave it alone and name it, the configuration
// archive (with crypt.key) stays, and so does the archive the run wrote.
TEST_F(BackupCommand, ForgedOrFutureArchivesNeverDecideWhatIsRemoved) {
  sb_.SeedHost();
  std::string me = ThisHost();
  PutArchive(sb_, "20250101-000000", me, {"config"});
  PutArchive(sb_, "20250102-000000", me, {"db"});
  // Its date is the latest of all. If it counted, it would be the one archive that --keep 1 needs
  // for every part.
  PutArchive(sb_, "20991231-000000", me, {"config", "db", "s3"}, true);
  // A forged one dated in the past claims everything too.
  PutArchive(sb_, "20250103-000000", me, {"config", "db", "s3"}, true);
  // A real archive made while the clock was ahead.
  PutArchive(sb_, "20990101-000000", me, {"config", "db", "s3"});
  const std::string future = "/opt/qor/bkp/qor-backup-20990101-000000.tar.gz";
  const std::string forged = "/opt/qor/bkp/qor-backup-20991231-000000.tar.gz";
  const std::string claims = "/opt/qor/bkp/qor-backup-20250103-000000.tar.gz";
  const std::string before = sb_.HostListing("/opt/qor/bkp");

  auto dry = sb_.Run({"--skip-prereqs", "backup", "--keep", "1", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // Of the archives that count, one holds the configuration and one the database, so neither has a
  // newer copy to replace it.
  EXPECT_NE(dry.out.find("Nenhum backup seria removido.\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Deixados de fora da limpeza (nunca removidos nem contados como mais novos):\n"),
            std::string::npos)
      << dry.out;
  // This archive really holds its files, so the date alone is the reason for leaving it out.
  EXPECT_NE(dry.out.find(future + " (criado em " + CreatedFor("20990101-000000") + ")\n      criado no futuro ("),
            std::string::npos)
      << dry.out;
  // The date is plausible here, so the reason is the content: the manifest claims config but the
  // files are absent.
  EXPECT_NE(dry.out.find(claims + " (criado em " + CreatedFor("20250103-000000") +
                         ")\n      o manifesto diz conter config, mas os arquivos dessa parte nao estao no archive\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find(forged), std::string::npos) << dry.out;
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), before);

  // The new archive is a real newer copy of the database, so the one of January 2 may go now,
  // while the only configuration stays.
  auto r = sb_.Run({"--skip-prereqs", "backup", "--db", "--keep", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  ASSERT_FALSE(archive.empty()) << r.out;
  EXPECT_NE(r.out.find("Backup antigo removido: /opt/qor/bkp/qor-backup-20250102-000000.tar.gz\n"), std::string::npos)
      << r.out;
  // The real clean-up names the same three archives that the dry run left out.
  for (const auto& p : {future, forged, claims}) {
    EXPECT_NE(r.out.find("Deixado de fora da limpeza: " + p + "\n"), std::string::npos) << p << "\n" << r.out;
  }
  // Had the archives from 2099 counted as newer, --keep 1 would have removed the backup this run
  // just wrote.
  EXPECT_NE(r.out.find("Para restaurar: qorctl restore " + archive + " --all\n"), std::string::npos) << r.out;
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"),
            "qor-backup-20250101-000000.tar.gz\nqor-backup-20250103-000000.tar.gz\n" + base::BaseName(archive) +
                "\nqor-backup-20990101-000000.tar.gz\nqor-backup-20991231-000000.tar.gz\n");
}

// Output closed early (`qorctl backup --all | head -1`): the backup ends as
// on any other signal, its copies of qor.yml, the .env files and the dumps
// are removed, and no archive is left.
TEST_F(BackupCommand, AClosedPipeEndsTheBackupAndLeavesNoCopies) {
  sb_.SeedHost();
  (void)base::WriteFile(sb_.containers() + "/hold-dump", "", 0644);
  // The reader takes the first line and goes away while the dump is held;
  // then the dump goes on and the backup writes its next line.
  const std::string script =
      "d=\"$0\"\n"
      "w() { for i in $(seq 1 3000); do [ -e \"$1\" ] && return 0; sleep 0.01; done; return 1; }\n"
      "( w \"$d/dump-started\"; sleep 0.3; touch \"$d/release-dump\" ) &\n"
      "\"$@\" | { head -1 > \"$d/first-line\"; w \"$d/dump-started\"; }\n"
      "rc=${PIPESTATUS[0]}\n"
      "wait\n"
      "exit $rc\n";
  // The status comes from PIPESTATUS[0], which is the backup's, since a pipeline otherwise gives
  // that of its last command. The dump is released 0.3 seconds after it starts, which gives the
  // reader time to go, so the backup's next line meets a closed pipe.
  auto r = sb_.RunArgv(sb_.WrappedCommandLine({"--skip-prereqs", "backup", "--all"}, script, sb_.containers()), "",
                       std::chrono::seconds(60));
  // A closed pipe ends with status 1, not with 128 plus the signal number as SIGTERM does above.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Standard error is not part of the pipe, so the reason can still be printed after the reader
  // has gone.
  EXPECT_NE(r.err.find("Erro: interrompido pelo sinal SIGPIPE\n"), std::string::npos) << r.err;
  // This shows that the pipe worked at first and was closed midway, not before the backup began.
  EXPECT_NE(sb_.Container("first-line"), "") << "the reader got its line";
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "") << "no copy of qor.yml, .env files or dumps left";
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), "") << "no archive, no partial file";
}

// A killed run (SIGKILL: nothing of it runs again) leaves its work directory;
// the next run removes it, but never the directory of a run still alive.
TEST_F(BackupCommand, WorkDirectoriesOfDeadRunsGoAndThoseOfLiveRunsStay) {
  sb_.SeedHost();
  (void)base::WriteFile(sb_.containers() + "/hold-dump", "", 0644);
  // Three runs take part. The first is killed while its dump is held, and the directory is listed.
  // The second is held in the same way, with the old marker removed first so that waiting for it
  // cannot succeed too early. Removing hold-dump then lets the third run to its end while the
  // second still waits for release-dump. The directory is listed again at that point and once more
  // when the second is done.
  const std::string script =
      "d=\"$0\"\n"
      "w() { for i in $(seq 1 3000); do [ -e \"$1\" ] && return 0; sleep 0.01; done; return 1; }\n"
      "\"$@\" >/dev/null 2>&1 & a=$!\n"
      "w \"$d/dump-started\" || exit 90\n"
      "kill -KILL $a; wait $a; kill \"$(cat \"$d/hold.pid\")\"; echo $a > \"$d/a.pid\"\n"
      "ls -A /opt/qor/tmp > \"$d/after-kill\"\n"
      "rm -f \"$d/dump-started\"\n"
      "\"$@\" > \"$d/b.out\" 2>&1 & b=$!\n"
      "w \"$d/dump-started\" || exit 91\n"
      "echo $b > \"$d/b.pid\"; rm -f \"$d/hold-dump\"\n"
      "\"$@\" > \"$d/c.out\" 2>&1; echo $? > \"$d/c.rc\"\n"
      "ls -A /opt/qor/tmp > \"$d/during-b\"\n"
      "touch \"$d/release-dump\"; wait $b; echo $? > \"$d/b.rc\"\n"
      "ls -A /opt/qor/tmp > \"$d/at-end\"\n";
  auto r = sb_.RunArgv(sb_.WrappedCommandLine({"--skip-prereqs", "backup", "--all"}, script, sb_.containers()), "",
                       std::chrono::seconds(90));
  // Status 90 means that the first run's dump never started, 91 that the second's did not.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string a = base::TrimSpace(sb_.Container("a.pid")), b = base::TrimSpace(sb_.Container("b.pid"));
  // The directory's name carries the process ID of its run, which ties each one found here to a
  // run of the script. It is still there after the kill, so the later check has something to
  // remove.
  EXPECT_TRUE(std::regex_match(sb_.Container("after-kill"), std::regex("backup-" + a + "-[A-Za-z0-9]{6}\n")))
      << sb_.Container("after-kill");
  // Exactly one name is expected, so the third run's own directory must be gone as well.
  EXPECT_TRUE(std::regex_match(sb_.Container("during-b"), std::regex("backup-" + b + "-[A-Za-z0-9]{6}\n")))
      << "the killed run's directory went, the live run's stayed: " << sb_.Container("during-b")
      << "\nB: " << sb_.Container("b.out") << "\nC: " << sb_.Container("c.out");
  EXPECT_EQ(sb_.Container("c.rc"), "0\n") << sb_.Container("c.out");
  // The second run must still succeed, which it could not if the third had taken its files away.
  EXPECT_EQ(sb_.Container("b.rc"), "0\n") << sb_.Container("b.out");
  EXPECT_EQ(sb_.Container("at-end"), "");
}

// Links planted where the backup puts things: at the archive names it may
// take (to a file and dangling), and under the names of work directories of
// earlier runs. None is written through, followed or removed, and the
// backup still succeeds.
TEST_F(BackupCommand, LinksPlantedAtItsNamesAreNeverFollowed) {
  sb_.SeedHost();
  // Half of the planted links lead here, so a write through one of them would change this text.
  sb_.WriteHostFile("/opt/qor/precious", "precious\n", 0600);
  (void)base::MkdirAll(sb_.HostPath("/opt/qor/bkp"), 0755);
  (void)base::MkdirAll(sb_.HostPath("/opt/qor/tmp"), 0755);
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> planted;
  for (int i = -1; i <= 30; ++i) {
    std::string name = "/opt/qor/bkp/qor-backup-" + base::LocalStamp(now + std::chrono::seconds(i)) + ".tar.gz";
    // Even offsets point at an existing file and odd ones at a path that does not exist. -1 % 2 is
    // -1 in C++, so the first link dangles.
    std::string target = i % 2 == 0 ? "/opt/qor/precious" : "/opt/qor/nowhere/x";
    ASSERT_EQ(::symlink(target.c_str(), sb_.HostPath(name).c_str()), 0);
    planted.push_back(name);
  }
  // A link named like a dead run's work directory, to the configuration.
  const std::string linkDir = "/opt/qor/tmp/backup-99999999-abcdef";
  // Removing the contents through this link would delete the configuration itself. The number in
  // its name is above the highest process ID Linux gives out, so no living run can own it.
  ASSERT_EQ(::symlink("/opt/qor/etc", sb_.HostPath(linkDir).c_str()), 0);
  // A real one, left by a run that is gone.
  sb_.WriteHostFile("/opt/qor/tmp/restore-99999998-abcdef/x/config/qor.yml", "secret\n", 0600);

  auto r = sb_.Run({"--skip-prereqs", "backup", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  // A dangling link also counts as a taken name; a check that followed the link would have found
  // nothing there and used it.
  EXPECT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup-\\d{8}-\\d{6}-2\\.tar\\.gz"))) << r.out;
  EXPECT_EQ(sb_.HostMode(archive), 0600);
  for (const auto& name : planted) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and fail on the dangling ones.
    ASSERT_EQ(::lstat(sb_.HostPath(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(sb_.ReadHostFile("/opt/qor/precious"), "precious\n");
  // Nothing may have been created at the far end of the dangling links either.
  EXPECT_FALSE(base::PathExists(sb_.HostPath("/opt/qor/nowhere")));
  struct stat st {};
  ASSERT_EQ(::lstat(sb_.HostPath(linkDir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  // The directory left by a dead restore is removed by a backup too; only the planted link
  // remains.
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "backup-99999999-abcdef\n") << "the dead run's directory went";
}

TEST_F(BackupCommand, JsonIsOneDocumentWithPathPartsSizeDigestAndSkippedEntries) {
  sb_.SeedHost();
  base::RealProcessRunner run;
  // A link needs no access to its target, so this works without rights to the file it names.
  ASSERT_TRUE(
      run.Run(base::Command::Quiet({"ln", "-s", "/etc/shadow", sb_.HostPath("/etc/zolt/manager/config/link")})).ok());
  auto r = sb_.Run({"--skip-prereqs", "backup", "--all", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  // With --json the progress lines and the summary must stay off standard output, or a program
  // reading it could not parse it.
  ASSERT_TRUE(doc.is_object()) << "standard output is the document alone: " << r.out;
  EXPECT_EQ(doc["ok"], true);
  std::string path = doc["path"];
  ASSERT_TRUE(std::regex_match(path, std::regex("/opt/qor/bkp/qor-backup-\\d{8}-\\d{6}\\.tar\\.gz"))) << path;
  EXPECT_EQ(doc["parts"], nlohmann::json({"config", "db", "s3"}));
  struct stat st {};
  ASSERT_EQ(::stat(sb_.HostPath(path).c_str(), &st), 0);
  // The size reported must be that of the finished file on disk.
  EXPECT_EQ(doc["size"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));
  auto sum = run.Run(base::Command::Collect({"sha256sum", sb_.HostPath(path)}));
  ASSERT_TRUE(sum.ok());
  // sha256sum prints 64 hexadecimal digits followed by the file name, so only the digits are
  // compared.
  EXPECT_EQ(doc["sha256"], sum.out.substr(0, 64));
  // array() is spelled out so that the braces give a list of one object; left to itself the
  // library may read nested pairs as an object.
  EXPECT_EQ(doc["skipped"],
            nlohmann::json::array({{{"path", "/etc/zolt/manager/config/link"}, {"reason", "link simbolico"}}}));
  EXPECT_EQ(doc["databases"], nlohmann::json({"manager-db", "worker-agent-db"}));

  // A failure is a JSON document on standard output as well, without the "Erro: " prefix, while
  // the usual line still goes to standard error for people.
  auto fail = sb_.Run({"--skip-prereqs", "backup", "--json"});
  EXPECT_EQ(fail.exit_code, 1);
  auto err = nlohmann::json::parse(fail.out, nullptr, false);
  ASSERT_TRUE(err.is_object()) << fail.out;
  EXPECT_EQ(err,
            nlohmann::json({{"ok", false}, {"error", "especifique ao menos uma opcao: --all, --config, --db, --s3"}}));
  EXPECT_NE(fail.err.find("Erro: especifique ao menos uma opcao"), std::string::npos) << fail.err;
}

TEST_F(BackupCommand, EntriesLeftOutAreNamedInTheOutput) {
  sb_.SeedHost();
  base::RealProcessRunner run;
  ASSERT_TRUE(
      run.Run(base::Command::Quiet({"ln", "-s", "/etc/shadow", sb_.HostPath("/etc/zolt/manager/config/link")})).ok());
  auto r = sb_.Run({"--skip-prereqs", "backup", "--config"});
  // An entry left out does not make the backup fail, so the output is the only place where the
  // user learns of it.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Entradas nao incluidas no backup:\n      /etc/zolt/manager/config/link (link simbolico)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qor::testing
