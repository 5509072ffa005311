#pragma once
// Sandboxes for the commands that work on the host: one where an install
// goes through (docker and systemctl stand-ins under which every stack comes
// up healthy), one where the host checks find a working Docker; the
// configuration file they read.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "compose_answers.hpp"
#include "config/config.hpp"
#include "fakes/listener.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {

// What the manager answers when the worker asks for its server UUID.
inline constexpr const char* kServerUUID = "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41";

// Every container runs and is healthy, images pull, and the manager answers
// the server UUID query.
inline constexpr const char* kHealthyDocker = R"SH(
case "$1" in
  inspect) echo "true|healthy"; exit 0 ;;
  exec)
    if [[ "$*" == *UUIDServer* ]]; then echo "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41"; fi
    exit 0 ;;
  compose)
    case "$6" in
      ps) )SH" QOR_PS_EVERY_SERVICE_RUNNING R"SH(; exit 0 ;;
    esac
    exit 0 ;;
esac
exit 0
)SH";

inline constexpr const char* kInstalledConfig = "/opt/qor/etc/qor.yml";

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A configuration as an operator prepares it for an install without
// questions: the values only they know, every secret left empty.
inline config::Config PreparedConfig() {
  auto cfg = config::NewDefault();
  cfg.Tenant.Slug = "acme";
  cfg.Manager.BalancerURL = "https://172.17.0.1:443";
  return cfg;
}

// Writes `cfg` to the host file `abs` with `mode`.
inline void WriteConfig(Sandbox& sb, const config::Config& cfg, unsigned mode = 0600,
                        const std::string& abs = kInstalledConfig) {
  auto text = config::Marshal(cfg);
  ASSERT_TRUE(text) << text.error().message();
  sb.WriteHostFile(abs, *text, mode);
}

// A sandbox with the healthy stand-ins on PATH (or a docker of the test's
// own); skipped where sandboxes cannot run.
class InstallSandboxTest : public ::testing::Test {
 protected:
  explicit InstallSandboxTest(std::string docker = kHealthyDocker) : docker_(std::move(docker)) {}
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.AddFake("docker", docker_);
    sb_.AddFake("systemctl", "exit 0");
  }

  Sandbox sb_;

 private:
  std::string docker_;
};

// A recent Docker with its Compose plugin and a daemon that answers.
inline constexpr const char* kCheckedDocker = R"SH(
case "$1" in
  version) echo "27.0.3"; exit 0 ;;
  info) echo "/var/lib/docker"; exit 0 ;;
  compose) [[ "$2" == version ]] && echo "2.29.1"; exit 0 ;;
esac
exit 0
)SH";

// A sandbox whose Docker passes the host checks; skipped where sandboxes
// cannot run.
class CheckSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.AddFake("docker", kCheckedDocker);
  }

  Sandbox sb_;
};

}  // namespace qor::testing
