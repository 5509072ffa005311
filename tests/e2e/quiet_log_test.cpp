// -q/--quiet and the log file: a quiet run prints only errors and what was
// asked for, and every run leaves its records in /opt/qor/var/log/qorctl.log
// (0600), which never holds a secret.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

constexpr const char* kLog = "/opt/qor/var/log/qorctl.log";

class QuietAndLog : public InstallSandboxTest {
 protected:
  void SetUp() override {
    InstallSandboxTest::SetUp();
    if (IsSkipped()) return;
    // A prepared configuration whose secrets the test knows.
    auto cfg = config::NewDefault();
    cfg.Crypt.Key = kKey;
    cfg.Services.AlertRedis.Password = kRedisPassword;
    WriteConfig(sb_, cfg);
  }

  static constexpr const char* kKey = "5e5e5e5e0123456789abcdef0123456789abcdef0123456789abcdef7a7a7a7a";
  static constexpr const char* kRedisPassword = "Redis-S3cret-Value-99";
};

// The same install, loud and quiet: the quiet one prints nothing, and the log
// file holds the records of both, without any secret.
TEST_F(QuietAndLog, AQuietInstallLeavesItsTraceInTheLogFile) {
  auto loud = sb_.Run({"--skip-prereqs", "install", "alert-report", "--yes", "--skip-checks", "--env", "overwrite"});
  ASSERT_EQ(loud.exit_code, 0) << loud.out << loud.err;
  EXPECT_TRUE(Has(loud.err, "level=INFO msg=\".env escrito\"")) << "the default stays as it was\n" << loud.err;
  EXPECT_TRUE(Has(loud.out, "Instalacao concluida com sucesso!")) << loud.out;
  const std::string after_loud = sb_.ReadHostFile(kLog);

  auto quiet =
      sb_.Run({"-q", "--skip-prereqs", "install", "alert-report", "--yes", "--skip-checks", "--env", "overwrite"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  const std::string log = sb_.ReadHostFile(kLog);
  ASSERT_GT(log.size(), after_loud.size()) << "the quiet run wrote no record";
  const std::string quiet_part = log.substr(after_loud.size());
  // The same files as the loud run: nothing is written again, the stack is
  // pulled and started again.
  EXPECT_TRUE(Has(quiet_part, "level=INFO msg=\"baixando imagens\" stack=alert-report")) << quiet_part;
  EXPECT_TRUE(Has(quiet_part, "level=INFO msg=\"iniciando stack\" stack=alert-report")) << quiet_part;
  EXPECT_FALSE(Has(quiet_part, "level=INFO msg=\".env escrito\"")) << quiet_part;
  // Each record of the loud run's standard error, and only records, in the file.
  for (size_t pos = 0; pos < loud.err.size();) {
    size_t end = loud.err.find('\n', pos);
    const std::string line = loud.err.substr(pos, end - pos);
    pos = end == std::string::npos ? loud.err.size() : end + 1;
    if (line.starts_with("time=")) {
      EXPECT_TRUE(Has(after_loud, line + "\n")) << line;
    }
  }
  EXPECT_EQ(sb_.HostMode(kLog), 0600u);
  EXPECT_EQ(sb_.HostMode("/opt/qor/var/log"), 0700u);
  for (const std::string secret : {kKey, kRedisPassword}) EXPECT_FALSE(Has(log, secret)) << "secret in the log file";
}

// An install that goes on past a problem (here the manager never gives the
// worker its server UUID) warns on screen; under -q that line is dropped, so
// its record is what reaches standard error and the log file.
TEST_F(QuietAndLog, AQuietInstallStillWarns) {
  sb_.AddFake("docker", R"SH(
case "$1" in
  inspect) echo "true|healthy"; exit 0 ;;
  exec) [[ "$*" == *UUIDServer* ]] && { echo "manager sem resposta" >&2; exit 1; }; exit 0 ;;
  compose) [[ "$6" == ps ]] && { )SH" QOR_PS_EVERY_SERVICE_RUNNING R"SH(; }; exit 0 ;;
esac
exit 0
)SH");
  WriteConfig(sb_, PreparedConfig());
  auto quiet = sb_.Run({"-q", "--skip-prereqs", "install", "full", "--yes", "--skip-checks", "--env", "overwrite"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(Has(quiet.err, "level=WARN msg=\"uuid do servidor nao obtido\" tenant=acme")) << quiet.err;
  EXPECT_TRUE(Has(sb_.ReadHostFile(kLog), "level=WARN msg=\"uuid do servidor nao obtido\"")) << sb_.ReadHostFile(kLog);
}

// Under -q a failure still says so on standard error, and is recorded; what a
// command was asked for (a value, a JSON document) is still printed.
TEST_F(QuietAndLog, QuietKeepsErrorsAndWhatWasAskedFor) {
  auto failed = sb_.Run({"-q", "--skip-prereqs", "start", "manager"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(Has(failed.err, "Erro: ")) << failed.err;
  EXPECT_TRUE(Has(sb_.ReadHostFile(kLog), "level=ERROR msg=\"comando falhou\"")) << sb_.ReadHostFile(kLog);

  auto value = sb_.Run({"-q", "--skip-prereqs", "config", "get", "services.alert_redis.password"});
  EXPECT_EQ(value.exit_code, 0) << value.err;
  EXPECT_EQ(value.out, "********\n");

  auto set = sb_.Run({"-q", "--skip-prereqs", "config", "set", "services.alert_redis.password", "Other-S3cret-7"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_FALSE(Has(sb_.ReadHostFile(kLog), "Other-S3cret-7"));

  auto doc = sb_.Run({"-q", "--skip-prereqs", "status", "--json"});
  auto parsed = nlohmann::json::parse(doc.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << doc.out;
}

// On a host the tool was never installed on, a command that only prints
// leaves no trace, whether it succeeds or fails: no log file, no /opt/qor.
// A command meant to change the host keeps its records as before.
TEST(PrintingCommands, LeaveNoTraceOnABareHost) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  const std::vector<std::vector<std::string>> printing = {
      {"version"},          {"help"},
      {"--help"},           {"completion", "bash"},
      {"generate"},         {"generate", "--stack", "x"},
      {"config", "show"},   {"config", "get", "platform.image_tag"},
      {"check", "--json"},  {"status"},
      {"status", "--json"}, {"logs", "manager"},
  };
  for (const auto& args : printing) {
    Sandbox sb;
    sb.AddFake("docker", kCheckedDocker);
    auto r = sb.Run(args);
    EXPECT_FALSE(sb.HostExists("/opt/qor"))
        << base::Join(args, " ") << " created /opt/qor (exit " << r.exit_code << ")\n"
        << r.err;
  }
  Sandbox sb;
  sb.AddFake("docker", kCheckedDocker);
  auto start = sb.Run({"start", "manager"});
  EXPECT_NE(start.exit_code, 0) << start.out;
  EXPECT_TRUE(Has(sb.ReadHostFile(kLog), "msg=\"comando falhou\"")) << sb.ReadHostFile(kLog);
}

}  // namespace
}  // namespace qor::testing
