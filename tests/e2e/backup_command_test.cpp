#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>

#include "backup_fixture.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace qor::testing {
namespace {

std::vector<std::string> TarList(const std::string& path) {
  base::RealProcessRunner r;
  auto out = r.Run(base::Command::Collect({"tar", "-tzf", path}));
  EXPECT_TRUE(out.ok()) << out.err;
  return base::SplitLines(out.out);
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class BackupCommand : public ::testing::Test {
 protected:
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
  ASSERT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup-\\d{8}-\\d{6}\\.tar\\.gz"))) << r.out;
  EXPECT_NE(r.out.find("  configuracao...\n  databases...\n  S3/MinIO...\n  compactando...\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\033[32m✓\033[0m Backup salvo em: " + archive +
                       "\n\n"
                       "  \033[32m✓\033[0m Configuracoes (/etc/zolt/ + qor.yml)\n"
                       "  \033[32m✓\033[0m Banco de dados (pg_dump): manager-db, worker-agent-db\n"
                       "  \033[32m✓\033[0m Arquivos S3/MinIO: manager-minio\n"
                       "\nPara restaurar: qorctl restore " +
                       archive + " --all\n"),
            std::string::npos)
      << r.out;

  std::string base = archive.substr(13, archive.size() - 13 - 7);
  auto names = TarList(sb_.HostPath(archive));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], base);
  for (const char* want :
       {"/config/qor.yml", "/config/docker-compose-manager.yml", "/config/traefik/config/dynamic.yml",
        "/env-config/manager/config/.env", "/env-config/worker-agent/config/.env", "/db/manager-db.sql",
        "/db/worker-db.sql", "/s3/docs/a.txt", "/manifest.json"}) {
    EXPECT_TRUE(Has(names, base + want)) << want;
  }
  EXPECT_EQ(HostMode(sb_, archive), 0600);
  EXPECT_EQ(sb_.Container("secret-seen"), "minio secret 'with' $pecial;chars");
  for (const auto& call : sb_.Calls("docker")) EXPECT_EQ(call.find("pecial"), std::string::npos) << call;
  EXPECT_EQ(sb_.Container("manager-minio/tmp/s3-backup/docs/a.txt"), "<missing>") << "cleaned in the container";
}

TEST_F(BackupCommand, OneServiceGetsItsSuffixAndOnlyItsParts) {
  sb_.SeedHost();
  auto r = sb_.Run({"--skip-prereqs", "backup", "worker-agent", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  ASSERT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup_worker-\\d{8}-\\d{6}\\.tar\\.gz")))
      << r.out;
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  auto names = TarList(sb_.HostPath(archive));
  EXPECT_TRUE(Has(names, base + "/db/worker-db.sql"));
  EXPECT_FALSE(Has(names, base + "/db/manager-db.sql"));
  EXPECT_FALSE(Has(names, base + "/env-config/manager"));
  EXPECT_FALSE(Has(names, base + "/s3"));
  EXPECT_NE(r.out.find("  - Arquivos S3/MinIO: nenhum neste host\n"), std::string::npos) << r.out;
}

TEST_F(BackupCommand, OutputDirectoryAndAllWord) {
  sb_.SeedHost();
  auto r = sb_.Run({"--skip-prereqs", "backup", "ALL", "--config", "--output", "/opt/qor/elsewhere"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  EXPECT_TRUE(std::regex_match(archive, std::regex("/opt/qor/elsewhere/qor-backup-\\d{8}-\\d{6}\\.tar\\.gz"))) << r.out;
  EXPECT_EQ(r.out.find("Banco de dados"), std::string::npos);
  EXPECT_TRUE(sb_.Calls("docker").empty());
}

TEST_F(BackupCommand, NoPartSelected) {
  sb_.SeedHost();
  auto r = sb_.Run({"--skip-prereqs", "backup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Erro: especifique ao menos uma opcao: --all, --config, --db, --s3\n");
}

TEST_F(BackupCommand, MissingConfigurationComesFirst) {
  auto r = sb_.Run({"--skip-prereqs", "backup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Erro: carregando config: ", 0), 0u) << r.err;
}

TEST_F(BackupCommand, FailedDumpLeavesNoArchive) {
  sb_.SeedHost();
  sb_.AddFake("docker", "echo 'pg_dump: error: server closed the connection' >&2; exit 1");
  auto r = sb_.Run({"--skip-prereqs", "backup", "--db"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("Erro: backup db: pg_dump manager-db: exit status 1: pg_dump: error: server closed the connection"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\033[31m✗\033[0m Realizando backup de todos os servicos..."), std::string::npos) << r.out;
  base::RealProcessRunner run;
  auto ls = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/bkp"), sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(ls.out.find("qor-backup"), std::string::npos) << ls.out;
}

TEST_F(BackupCommand, AnArchiveNameAlreadyTakenIsNeverReplaced) {
  sb_.SeedHost();
  // Whatever second the run falls in, its name is already taken.
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (int i = -1; i <= 30; ++i) {
    std::string name = "/opt/qor/bkp/qor-backup-" + base::LocalStamp(now + std::chrono::seconds(i)) + ".tar.gz";
    sb_.WriteHostFile(name, "configuration backup with the key\n", 0600);
    taken.push_back(name);
  }
  auto r = sb_.Run({"--skip-prereqs", "backup", "--db"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  EXPECT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup-\\d{8}-\\d{6}-2\\.tar\\.gz"))) << r.out;
  for (const auto& name : taken) EXPECT_EQ(sb_.ReadHostFile(name), "configuration backup with the key\n") << name;
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  EXPECT_TRUE(Has(TarList(sb_.HostPath(archive)), base + "/db/manager-db.sql"));
}

TEST_F(BackupCommand, DatabaseOnlyHost) {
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
  auto dump = run.Run(base::Command::Collect({"tar", "-xzOf", sb_.HostPath(archive), base + "/db/database-db.sql"}));
  EXPECT_EQ(dump.out, "standalone row\n") << dump.err;
  EXPECT_EQ(sb_.Calls("docker"),
            (std::vector<std::string>{"docker exec qor-database pg_dump -U qor -d qor --no-owner --no-privileges"}));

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
  auto r = sb_.RunArgv(sb_.WrappedCommandLine({"--skip-prereqs", "backup", "--all"}, script, sb_.containers()), "",
                       std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Erro: interrompido pelo sinal SIGTERM\n"), std::string::npos) << r.err;
  ASSERT_TRUE(base::PathExists(sb_.containers() + "/dump-started")) << "the dump ran";
  pid_t sleeper = std::stoi(sb_.Container("sleep.pid"));
  auto stat = base::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
  bool running = stat && stat->find(") Z") == std::string::npos && stat->find("sleep") != std::string::npos;
  EXPECT_FALSE(running) << "the dump's child was stopped: " << stat.value_or("");
  if (running) ::kill(sleeper, SIGKILL);
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "") << "work directory removed";
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), "") << "no archive, no partial file";
}

TEST_F(BackupCommand, KeepTwoRemovesOnlyOlderArchivesOfThisTool) {
  sb_.SeedHost();
  const char* olds[] = {"qor-backup-20250101-000000.tar.gz", "qor-backup-20250201-000000.tar.gz",
                        "qor-backup-20250301-000000.tar.gz"};
  int age = 30;
  base::RealProcessRunner run;
  for (const char* o : olds) {
    sb_.WriteHostFile(std::string("/opt/qor/bkp/") + o, "old", 0600);
    ASSERT_TRUE(run.Run(base::Command::Quiet({"touch", "-d", std::to_string(age) + " days ago",
                                              sb_.HostPath(std::string("/opt/qor/bkp/") + o)}))
                    .ok());
    age -= 10;
  }
  sb_.WriteHostFile("/opt/qor/bkp/leia-me.txt", "not an archive", 0644);
  auto r = sb_.Run({"--skip-prereqs", "backup", "--config", "--keep", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string archive = BackupSandbox::ArchiveFrom(r.out);
  EXPECT_NE(r.out.find("Backup antigo removido: /opt/qor/bkp/qor-backup-20250101-000000.tar.gz\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"),
            "leia-me.txt\nqor-backup-20250301-000000.tar.gz\n" + base::BaseName(archive) + "\n");

  auto bad = sb_.Run({"--skip-prereqs", "backup", "--config", "--keep", "0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Erro: --keep: esperado um numero inteiro maior que zero, recebido \"0\"\n");
}

TEST_F(BackupCommand, EntriesLeftOutAreNamedInTheOutput) {
  sb_.SeedHost();
  base::RealProcessRunner run;
  ASSERT_TRUE(
      run.Run(base::Command::Quiet({"ln", "-s", "/etc/shadow", sb_.HostPath("/etc/zolt/manager/config/link")})).ok());
  auto r = sb_.Run({"--skip-prereqs", "backup", "--config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Entradas nao incluidas no backup:\n      /etc/zolt/manager/config/link (link simbolico)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qor::testing
