// install --dry-run shows the deployment plan and changes nothing: on an
// empty host every file is new, every image pulled, every container
// created (exit 2); right after an install nothing would change (exit 0);
// after a configuration change the changed files and the containers they
// recreate are named, and the disk keeps what it had.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

// Every image the Compose files name is already on the host.
const std::string kImagesHeld = std::string(R"SH(
if [ "$1" = image ] && [ "$2" = inspect ]; then echo "sha256:4f1c2a9e0b7d"; exit 0; fi
)SH") + kHealthyDocker;

// The files a full install writes.
const std::vector<std::string> kFullFiles = {
    "/etc/zolt/manager/config/.env",
    "/opt/qor/etc/docker-compose-manager.yml",
    "/opt/qor/etc/traefik/traefik.yml",
    "/opt/qor/etc/traefik/config/dynamic.yml",
    "/etc/systemd/system/qor-manager.service",
    "/etc/zolt/worker-agent/config/.env",
    "/opt/qor/etc/docker-compose-worker.yml",
    "/etc/systemd/system/qor-worker.service",
    "/etc/zolt/alert-report/config/.env",
    "/opt/qor/etc/docker-compose-alert-report.yml",
    "/etc/systemd/system/qor-alert-report.service",
};

bool Ran(const std::vector<std::string>& calls, const std::string& part) {
  for (const auto& c : calls) {
    if (Has(c, part)) return true;
  }
  return false;
}

using InstallDryRunEmpty = InstallSandboxTest;

TEST_F(InstallDryRunEmpty, ListsEverythingAsNewAndWritesNothing) {
  WriteConfig(sb_, PreparedConfig(), 0600, "/root/prepared.yml");
  // No --skip-prereqs: the gate, which would install Docker and create
  // directories, stays out of a dry run.
  auto r = sb_.Run({"--config", "/root/prepared.yml", "install", "full", "--dry-run"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "QOR — Plano de instalacao (--dry-run): nada sera alterado")) << r.out;
  EXPECT_TRUE(Has(r.out, "Seriam gerados e salvos em /opt/qor/etc/qor.yml: tenant.admin_password, ")) << r.out;
  EXPECT_TRUE(Has(r.out, "  novo          /opt/qor/etc/qor.yml (configuracao, 0600 root)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  novo          /etc/zolt/manager/config/.env (.env, 0600 root)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  novo          /opt/qor/etc/docker-compose-worker.yml (compose, 0640 root)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  novo          /opt/qor/etc/traefik/traefik.yml (traefik, 0640 root)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  novo          /etc/systemd/system/qor-alert-report.service (unit systemd, 0644 root)\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "/qorvane/manager-api:")) << r.out;
  EXPECT_TRUE(Has(r.out, "  Criados:   manager-db, manager-redis,")) << r.out;
  EXPECT_TRUE(Has(r.out, "  Recriados: nenhum\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nModo --dry-run: nada foi alterado.\n")) << r.out;
  // Neither the database nor the s3 stack is part of the full install.
  EXPECT_FALSE(Has(r.out, "docker-compose-database.yml")) << r.out;

  for (const auto& f : kFullFiles) EXPECT_FALSE(sb_.HostExists(f)) << f;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml"));
  EXPECT_FALSE(sb_.HostExists("/etc/zolt/manager"));
  EXPECT_TRUE(sb_.Calls("systemctl").empty()) << ::testing::PrintToString(sb_.Calls("systemctl"));
  for (const auto& c : sb_.Calls("docker")) {
    EXPECT_TRUE(Has(c, "docker image inspect ")) << c;
  }
}

TEST_F(InstallDryRunEmpty, NeedsTheComponent) {
  auto r = sb_.Run({"install", "--dry-run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "--dry-run precisa do componente: qorctl install <componente> --dry-run")) << r.err;
}

class InstallDryRunInstalled : public InstallSandboxTest {
 protected:
  InstallDryRunInstalled() : InstallSandboxTest(kImagesHeld) {}
  void SetUp() override {
    InstallSandboxTest::SetUp();
    if (IsSkipped()) return;
    WriteConfig(sb_, PreparedConfig());
    auto r = sb_.Run({"--skip-prereqs", "install", "full", "--yes", "--skip-checks"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    sb_.ClearCalls();
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& f : kFullFiles) out.push_back(sb_.ReadHostFile(f));
    out.push_back(sb_.ReadHostFile(kInstalledConfig));
    return out;
  }
};

TEST_F(InstallDryRunInstalled, NothingWouldChangeRightAfterTheInstall) {
  // The .env files are kept by default: nothing to install at all.
  auto kept = sb_.Run({"install", "full", "--dry-run"});
  EXPECT_EQ(kept.exit_code, 0) << kept.out << kept.err;
  EXPECT_TRUE(Has(kept.out, "Nada a instalar.")) << kept.out;

  const auto before = contents();
  auto r = sb_.Run({"install", "full", "--dry-run", "--env", "overwrite"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "  sem alteracao /opt/qor/etc/qor.yml (configuracao)\n")) << r.out;
  for (const auto& f : kFullFiles) EXPECT_TRUE(Has(r.out, "  sem alteracao " + f + " (")) << f << "\n" << r.out;
  EXPECT_TRUE(Has(r.out, "  nenhuma (todas ja estao no host)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  Criados:   nenhum\n  Recriados: nenhum\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nNenhuma alteracao: a instalacao ja corresponde a configuracao.\n")) << r.out;
  EXPECT_EQ(contents(), before);
  EXPECT_FALSE(Ran(sb_.Calls("docker"), " up ")) << ::testing::PrintToString(sb_.Calls("docker"));
  EXPECT_TRUE(sb_.Calls("systemctl").empty());
}

TEST_F(InstallDryRunInstalled, AChangedConfigurationNamesTheFilesAndTheContainers) {
  ASSERT_EQ(sb_.Run({"config", "set", "worker.work_threads", "9"}).exit_code, 0);
  const auto before = contents();
  sb_.ClearCalls();
  auto r = sb_.Run({"install", "full", "--dry-run", "--env", "overwrite"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "  alterado      /etc/zolt/worker-agent/config/.env (.env)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  alterado      /opt/qor/etc/docker-compose-worker.yml (compose)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  sem alteracao /opt/qor/etc/docker-compose-manager.yml (compose)\n")) << r.out;
  // The change itself, as apply shows it.
  EXPECT_TRUE(Has(r.out, "+WORK_THREADS=9") || Has(r.out, "=9")) << r.out;
  EXPECT_TRUE(Has(r.out, "  Recriados: worker-agent-db, worker-agent-redis, worker-agent\n")) << r.out;
  EXPECT_EQ(contents(), before);
  EXPECT_FALSE(Ran(sb_.Calls("docker"), " up ")) << ::testing::PrintToString(sb_.Calls("docker"));
}

}  // namespace
}  // namespace qor::testing
