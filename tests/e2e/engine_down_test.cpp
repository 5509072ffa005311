// With the Docker daemon down: what only reads files or archives answers,
// the support bundle is written and names what failed, and the commands
// that change containers still stop at the gate.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

constexpr const char* kDown =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";

// The client is there; every call that needs the daemon fails as Docker's does.
std::string stoppedDaemon() {
  // `compose version` succeeds because it needs no daemon. Plain `version` prints its client lines
  // and, having no exit of its own, falls through to the error and exit 1. The text of kDown lands
  // inside a double-quoted shell string, so it must hold no double quote, dollar sign or
  // backquote.
  return std::string(R"SH(
if [ "$1" = compose ] && [ "$2" = version ]; then echo "Docker Compose version v2.29.1"; exit 0; fi
if [ "$1" = version ]; then echo "Client: Docker Engine - Community"; echo " Version: 27.0.3"; fi
echo ")SH") +
         kDown + R"SH(" >&2
exit 1
)SH";
}

class EngineDown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.WriteHostFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    sb_.AddFake("systemctl", "exit 0");
    sb_.AddFake("docker");  // up, for the backup made before
    config::Config c = config::NewDefault();
    // Equal characters make the shortened key in `config show` predictable: the first eight, then
    // dots.
    c.Crypt.Key = std::string(64, 'c');
    c.Tenant.Slug = "acme";
    c.Services.ManagerDB.Password = "Db-Secret-Of-Manager";
    sb_.WriteHostFile("/opt/qor/etc/qor.yml", config::Marshal(c).value(), 0600);
    sb_.WriteHostFile("/opt/qor/etc/docker-compose-manager.yml", "services: {}\n", 0640);
  }
  // The one archive in the backup directory.
  std::string archive() {
    // A directory that cannot be read counts as an empty list. The path returned is the one seen
    // inside the sandbox, since it is passed to commands as an argument.
    for (const auto& n : base::ListDir(sb_.HostPath("/opt/qor/bkp")).value_or(std::vector<std::string>{})) {
      if (n.ends_with(".tar.gz")) return "/opt/qor/bkp/" + n;
    }
    return "";
  }
  Sandbox sb_;
};

TEST_F(EngineDown, ReadingCommandsAnswerAndSupportNamesWhatFailed) {
  ASSERT_EQ(sb_.Run({"backup", "--config"}).exit_code, 0);
  const std::string bkp = archive();
  ASSERT_FALSE(bkp.empty());
  sb_.AddFake("docker", stoppedDaemon());

  const std::string gate = "Docker esta instalado mas o daemon nao esta rodando.";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of what it prints
  };
  // These run in order on one sandbox. The `set` really writes the file, and its value is checked
  // after the loop.
  for (const auto& c : std::vector<Case>{
           {{"config", "show"}, 0, "    key: cccccccc...\n"},
           {{"config", "get", "tenant.slug"}, 0, "acme\n"},
           {{"config", "set", "manager.threads", "9"}, 0, "manager.threads = 9\n"},
           {{"restore", bkp, "--verify"}, 0, ""},
           {{"restore", bkp, "--config", "--dry-run"}, 0, "  Seriam restaurados: configuracao\n"},
           {{"backup", "--keep", "5", "--dry-run"}, 0, ""},
           {{"apply", "--dry-run"}, 2, ""},  // 2: the stack's files would change
       }) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // Checked for `apply --dry-run` too, so that its non-zero exit cannot be the gate's.
    EXPECT_EQ(r.err.find(gate), std::string::npos) << r.err;
  }
  EXPECT_EQ(config::Load(sb_.HostPath("/opt/qor/etc/qor.yml"))->Manager.Threads, 9);

  // The bundle, without any development flag.
  auto support = sb_.Run({"support"});
  ASSERT_EQ(support.exit_code, 0) << support.out << support.err;
  const auto at = support.out.find("Arquivo gerado: ");
  ASSERT_NE(at, std::string::npos) << support.out;
  // 16 is the length of "Arquivo gerado: "; what follows, up to the line break, is the bundle's
  // path inside the sandbox.
  std::string bundle = support.out.substr(at + 16);
  bundle = bundle.substr(0, bundle.find('\n'));
  base::RealProcessRunner tar;
  auto listed = tar.Run(base::Command::Collect({"tar", "-tzf", sb_.HostPath(bundle)}));
  ASSERT_TRUE(listed.ok()) << bundle;
  // The bundle's top directory is taken from the first entry listed: "top/a.txt" gives "top", and
  // the member asked for is then "top/00-analise.txt".
  const std::string top = base::SplitLines(listed.out).front();
  // `-O` writes the member to standard output, so its text is collected without unpacking anything
  // to disk.
  auto text = tar.Run(
      base::Command::Collect({"tar", "-xzOf", sb_.HostPath(bundle), top.substr(0, top.find('/')) + "/00-analise.txt"}));
  ASSERT_TRUE(text.ok());
  const std::string why = std::string("exit status 1: ") + kDown;
  // The third text ties the heading to the line right below it, so `docker info` must be the first
  // failed call listed.
  for (const std::string& want : {
           "ATENCAO: o daemon do Docker nao respondeu (" + why + ").\n",
           std::string("  logs dos containers: nao coletados, o daemon do Docker nao respondeu\n"),
           "\nChamadas ao Docker que falharam\n  docker info: " + why + "\n",
           "  docker ps: " + why + "\n",
           "  docker images: " + why + "\n",
       }) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }
  EXPECT_EQ(text.out.find("Db-Secret-Of-Manager"), std::string::npos);

  // What changes containers keeps the gate.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"start"}, {"apply"}, {"backup", "--config"}, {"restore", bkp, "--config", "--yes"}, {"upgrade"}}) {
    auto r = sb_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_NE(r.err.find("Erro: " + gate + "\nExecute: systemctl start docker\n"), std::string::npos) << r.err;
  }
}

// A configuration that does not load is one more fact of the bundle.
TEST_F(EngineDown, SupportGoesOnWithoutAConfigurationThatLoads) {
  sb_.AddFake("docker", stoppedDaemon());
  // This is well-formed YAML, but a word stands where `threads` takes a number, so loading fails
  // on the value and not on the syntax.
  sb_.WriteHostFile("/opt/qor/etc/qor.yml", "manager:\n    threads: many\n", 0600);
  auto r = sb_.Run({"support"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Arquivo gerado: /opt/qor/tmp/qor-support-"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("configuracao nao carregada"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor::testing
