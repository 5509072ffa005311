// Right after an install, the configuration and the files on disk agree:
// apply finds nothing to do, and the configuration file is private to root
// whatever mode it had before the tool wrote it.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/reader.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

// Every stack comes up healthy; the manager answers the server UUID query.
constexpr const char* kDocker = R"SH(
case "$1" in
  inspect) echo "true|healthy"; exit 0 ;;
  exec)
    if [[ "$*" == *UUIDServer* ]]; then echo "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41"; fi
    exit 0 ;;
  compose)
    case "$6" in
      ps) printf 'x\trunning\thealthy\t\n'; exit 0 ;;
    esac
    exit 0 ;;
esac
exit 0
)SH";

constexpr const char* kConfig = "/opt/qor/etc/qor.yml";

unsigned ModeAt(Sandbox& sb, const std::string& path) {
  struct stat st {};
  if (::stat(sb.HostPath(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class InstallThenApply : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.AddFake("docker", kDocker);
    sb_.AddFake("systemctl", "exit 0");
  }
  Sandbox sb_;
};

TEST_F(InstallThenApply, TheFirstApplyFindsNothingAndTheFileIsPrivate) {
  // A prepared file an editor left readable by everyone, where install saves.
  auto cfg = config::NewDefault();
  cfg.Tenant.Slug = "acme";
  cfg.Manager.BalancerURL = "https://172.17.0.1:443";
  cfg.Platform.Registry = "127.0.0.1:9";  // check probes stay on this host
  sb_.WriteHostFile(kConfig, config::Marshal(cfg).value(), 0644);

  auto check = sb_.Run({"check", "--json"});
  EXPECT_NE(check.out.find("grupo ou outros usuarios tem acesso as senhas; use chmod 600 /opt/qor/etc/qor.yml"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.exit_code, 1);

  auto r = sb_.Run({"--skip-prereqs", "install", "full", "--yes", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ModeAt(sb_, kConfig), 0600u);
  auto saved = config::ParseYAML(sb_.ReadHostFile(kConfig));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Worker.ConsoleUUIDServer, "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41");
  EXPECT_NE(sb_.ReadHostFile("/etc/zolt/worker-agent/config/.env")
                .find("\nCONSOLE_UUID_SERVER=0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41\n"),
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
  ASSERT_EQ(::chmod(sb_.HostPath(kConfig).c_str(), 0664), 0);
  ASSERT_EQ(sb_.Run({"config", "set", "manager.threads", "6"}).exit_code, 0);
  EXPECT_EQ(ModeAt(sb_, kConfig), 0600u);
}

}  // namespace
}  // namespace qor::testing
