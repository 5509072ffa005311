#include <gtest/gtest.h>

#include <regex>

#include "backup_fixture.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace qor::testing {
namespace {

TEST(SupportCommand, BundleIsWrittenToTheWorkArea) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  BackupSandbox sb;
  sb.SeedHost();
  auto r = sb.Run({"--skip-prereqs", "support"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("\033\\[32m✓\033\\[0m Arquivo gerado: (/opt/qor/tmp/qor-support-\\d{8}-\\d{6}\\.tar\\.gz)\n"
                 "\nEnvie este arquivo para o suporte tecnico\\.\n")))
      << r.out;
  std::string archive = m[1].str();
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  base::RealProcessRunner run;
  auto cfg =
      run.Run(base::Command::Collect({"tar", "-xzOf", sb.HostPath(archive), base + "/qor-config-sanitized.yml"}));
  ASSERT_TRUE(cfg.ok()) << cfg.err;
  EXPECT_NE(cfg.out.find("secret_key: \"***REDACTED***\""), std::string::npos) << cfg.out;
  EXPECT_EQ(cfg.out.find("pecial"), std::string::npos) << cfg.out;
  auto unit =
      run.Run(base::Command::Collect({"tar", "-xzOf", sb.HostPath(archive), base + "/qor-manager-systemd.txt"}));
  EXPECT_EQ(unit.out, "status of qor-manager.service\n");
  auto calls = sb.Calls("docker");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "docker logs --tail 500 alert-report"), calls.end());
}

TEST(SupportCommand, MissingConfigurationIsAnError) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  BackupSandbox sb;
  auto r = sb.Run({"--skip-prereqs", "support"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Erro: carregando config: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace qor::testing
