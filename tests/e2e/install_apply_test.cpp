// Right after an install, the configuration and the files on disk agree:
// apply finds nothing to do, and the configuration file is private to root
// whatever mode it had before the tool wrote it.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/reader.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

using InstallThenApply = InstallSandboxTest;

TEST_F(InstallThenApply, TheFirstApplyFindsNothingAndTheFileIsPrivate) {
  // A prepared file an editor left readable by everyone, where install saves.
  auto cfg = PreparedConfig();
  cfg.Platform.Registry = "127.0.0.1:9";  // check probes stay on this host
  WriteConfig(sb_, cfg, 0644);

  auto check = sb_.Run({"check", "--json"});
  EXPECT_NE(check.out.find("grupo ou outros usuarios tem acesso as senhas; use chmod 600 /opt/qor/etc/qor.yml"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.exit_code, 1);

  auto r = sb_.Run({"--skip-prereqs", "install", "full", "--yes", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(sb_.HostMode(kInstalledConfig), 0600u);
  auto saved = config::ParseYAML(sb_.ReadHostFile(kInstalledConfig));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Worker.ConsoleUUIDServer, kServerUUID);
  EXPECT_NE(sb_.ReadHostFile("/etc/zolt/worker-agent/config/.env")
                .find("\nCONSOLE_UUID_SERVER=" + std::string(kServerUUID) + "\n"),
            std::string::npos);

  sb_.ClearCalls();
  auto dry = sb_.Run({"--skip-prereqs", "apply", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(dry.out, "Nenhuma alteracao: os arquivos das stacks ja correspondem a configuracao.\n");
  auto apply = sb_.Run({"--skip-prereqs", "apply"});
  EXPECT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(apply.out, "Nenhuma alteracao: os arquivos das stacks ja correspondem a configuracao.\n");
  EXPECT_TRUE(sb_.Calls("docker").empty()) << ::testing::PrintToString(sb_.Calls("docker"));

  // Loosened by hand again: config set narrows it back.
  ASSERT_EQ(::chmod(sb_.HostPath(kInstalledConfig).c_str(), 0664), 0);
  ASSERT_EQ(sb_.Run({"config", "set", "manager.threads", "6"}).exit_code, 0);
  EXPECT_EQ(sb_.HostMode(kInstalledConfig), 0600u);
}

}  // namespace
}  // namespace qor::testing
