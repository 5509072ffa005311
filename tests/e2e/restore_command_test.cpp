#include <gtest/gtest.h>

#include "backup_fixture.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace qor::testing {
namespace {

class RestoreCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  }
  std::string TakeBackup(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"--skip-prereqs", "backup"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = sb_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    sb_.ClearCalls();
    return BackupSandbox::ArchiveFrom(r.out);
  }
  BackupSandbox sb_;
};

TEST_F(RestoreCommand, RoundTripBringsBackConfigurationDirectoriesRowsAndObjects) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--all"});
  ASSERT_FALSE(archive.empty());

  // Everything changes after the backup.
  sb_.SeedConfig("other");
  sb_.WriteHostFile("/etc/zolt/manager/config/.env", "DB_PASSWORD=changed\n", 0644);
  sb_.WriteHostFile("/etc/zolt/manager/config/added-later.txt", "kept\n", 0644);
  (void)base::WriteFile(sb_.containers() + "/manager-db.db", "row 1\nrow 2 damaged\nrow 3\n", 0644);
  (void)base::WriteFile(sb_.containers() + "/bucket/docs/a.txt", "other content\n", 0644);

  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--all"}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Restaurar de " + archive), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\033[32m✓\033[0m Restaurando backup...\n\nRestore concluido. Reinicie os servicos: qorctl restart\n"),
            std::string::npos)
      << r.out;

  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/manager/config/.env"), "DB_PASSWORD=one\n");
  EXPECT_EQ(HostMode(sb_, "/etc/zolt/manager/config/.env"), 0600);
  EXPECT_EQ(HostMode(sb_, "/etc/zolt/manager"), 0700);
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/manager/config/added-later.txt"), "kept\n");
  EXPECT_EQ(sb_.Container("manager-db.db"), "row 1\nrow 2\n");
  EXPECT_EQ(sb_.Container("worker-agent-db.db"), "agent row\n");
  EXPECT_EQ(sb_.Container("bucket/docs/a.txt"), "object a\n");
  EXPECT_EQ(sb_.Container("manager-db/tmp/restore.sql"), "<missing>");

  auto calls = sb_.Calls("docker");
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[1], "docker exec manager-db psql -U qor -d qor -f /tmp/restore.sql");
  bool overwrite = false;
  for (const auto& c : calls) overwrite |= c.find("mc\\ mirror\\ --overwrite") != std::string::npos;
  EXPECT_TRUE(overwrite) << base::Join(calls, "\n");
  base::RealProcessRunner run;
  auto tmp = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(tmp.out.find("restore-tmp"), std::string::npos) << "extraction directory removed: " << tmp.out;
}

TEST_F(RestoreCommand, AnsweringNoCancelsWithoutLoadingAnything) {
  auto r = sb_.Run({"--skip-prereqs", "restore", "/nowhere.tar.gz", "--all"}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Restauracao cancelada.\n"), std::string::npos) << r.out;
  EXPECT_TRUE(sb_.Calls().empty());
}

TEST_F(RestoreCommand, NoPartSelectedAsksNothing) {
  auto r = sb_.Run({"--skip-prereqs", "restore", "/nowhere.tar.gz"}, "y\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Erro: especifique ao menos uma opcao: --all, --config, --db, --s3\n"), std::string::npos) << r.err;
}

TEST_F(RestoreCommand, ConfigurationRestoresOnAHostWithoutOne) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  // Keep the archive, lose the configuration.
  base::RealProcessRunner run;
  ASSERT_TRUE(run.Run(base::Command::Quiet({"rm", "-f", sb_.HostPath("/opt/qor/etc/qor.yml")})).ok());
  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--config"}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
}

TEST_F(RestoreCommand, DatabaseOnlyWithoutConfigurationNeedsIt) {
  auto r = sb_.Run({"--skip-prereqs", "restore", "/nowhere.tar.gz", "--db"}, "y\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: carregando config: "), std::string::npos) << r.err;
}

TEST_F(RestoreCommand, HostileArchiveIsRefusedBeforeAnythingIsRestored) {
  sb_.SeedHost();
  std::string evil = sb_.dir() + "/evil.tar.gz";
  base::RealProcessRunner run;
  auto made = run.Run(base::Command::Collect(
      {"/usr/bin/python3", "-c",
       "import io, tarfile, sys\n"
       "tf = tarfile.open(sys.argv[1], 'w:gz')\n"
       "for name, data in [('qor-backup-x/config/qor.yml', b'hostile: 1\\n'), ('../restore-tmp-x/boom', b'x')]:\n"
       "    i = tarfile.TarInfo(name); i.size = len(data); tf.addfile(i, io.BytesIO(data))\n"
       "tf.close()\n",
       evil}));
  ASSERT_TRUE(made.ok()) << made.err;
  auto r = sb_.Run({"--skip-prereqs", "restore", evil, "--all"}, "y\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: extraindo archive: path traversal detectado: ../restore-tmp-x/boom\n"), std::string::npos)
      << r.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  EXPECT_TRUE(sb_.Calls("docker").empty());
  auto tmp = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(tmp.out, "") << tmp.out;
}

}  // namespace
}  // namespace qor::testing
