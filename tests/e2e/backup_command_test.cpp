#include <gtest/gtest.h>

#include <regex>

#include "backup_fixture.hpp"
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
  EXPECT_NE(r.out.find("\033[32m✓\033[0m Backup salvo em: " + archive + "\n\n"
                       "  \033[32m✓\033[0m Configuracoes (/etc/zolt/ + qor.yml)\n"
                       "  \033[32m✓\033[0m Banco de dados (pg_dump)\n"
                       "  \033[32m✓\033[0m Arquivos S3/MinIO\n"
                       "\nPara restaurar: qorctl restore " + archive + " --all\n"),
            std::string::npos)
      << r.out;

  std::string base = archive.substr(13, archive.size() - 13 - 7);
  auto names = TarList(sb_.HostPath(archive));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], base);
  for (const char* want : {"/config/qor.yml", "/config/docker-compose-manager.yml", "/config/traefik/config/dynamic.yml",
                           "/env-config/manager/config/.env", "/env-config/worker-agent/config/.env",
                           "/db/manager-db.sql", "/db/worker-db.sql", "/s3/docs/a.txt"}) {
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
  ASSERT_TRUE(std::regex_match(archive, std::regex("/opt/qor/bkp/qor-backup_worker-\\d{8}-\\d{6}\\.tar\\.gz"))) << r.out;
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  auto names = TarList(sb_.HostPath(archive));
  EXPECT_TRUE(Has(names, base + "/db/worker-db.sql"));
  EXPECT_FALSE(Has(names, base + "/db/manager-db.sql"));
  EXPECT_FALSE(Has(names, base + "/env-config/manager"));
  EXPECT_FALSE(Has(names, base + "/s3"));
  EXPECT_NE(r.out.find("Arquivos S3/MinIO"), std::string::npos) << "requested parts are listed";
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
  EXPECT_NE(r.err.find("Erro: backup db: pg_dump manager-db: exit status 1: pg_dump: error: server closed the connection"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\033[31m✗\033[0m Realizando backup de todos os servicos..."), std::string::npos) << r.out;
  base::RealProcessRunner run;
  auto ls = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/bkp"), sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(ls.out.find("qor-backup"), std::string::npos) << ls.out;
}

}  // namespace
}  // namespace qor::testing
