#include <gtest/gtest.h>

#include <regex>

#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

TEST(E2EVersion, PrintsBuildIdentity) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  auto r = sb.Run({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(qorctl \S+-\d+-g[0-9a-f]{7} \(commit: [0-9a-f]{7}\)\n)"))) << r.out;
}

TEST(E2ESandbox, WritesLandInTheSandboxNotOnTheHost) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  sb.AddFake("docker", "echo fake-docker; exit 0");
  // A shell run the same way as qorctl shows what the program would see.
  auto argv = sb.CommandLine({});
  argv.pop_back();  // drop qorctl
  argv.insert(argv.end(), {"bash", "-c", "mkdir -p /opt/qor/etc /etc/zolt && echo x > /etc/zolt/f && docker ps"});
  std::string cmd;
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(sb.HostExists("/etc/zolt/f"));
  EXPECT_TRUE(sb.HostExists("/opt/qor/etc"));
  EXPECT_EQ(access("/etc/zolt/f", F_OK), -1);
  EXPECT_EQ(sb.Calls("docker"), std::vector<std::string>{"docker ps"});
}

// A machine where the tool was once installed: its /opt/qor, /etc/zolt and
// units are planted on the real paths inside a namespace of the test's own,
// and a sandboxed run started there sees none of them.
TEST(E2ESandbox, NeverSeesTheMachinesOwnPlatformFiles) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  Sandbox sb;
  TempDir outer;
  const char* plant = R"(set -e
t="$1"; shift
mount -t tmpfs tmpfs /opt
mkdir -p /opt/qor/etc /opt/qor/var/log
printf 'platform:\n  image_tag: planted\n' >/opt/qor/etc/qor.yml
mkdir -p "$t/up" "$t/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$t/up,workdir=$t/work" /etc
mkdir -p /etc/zolt /etc/systemd/system
echo PLANTED=1 >/etc/zolt/manager.env
printf '[Unit]\n' >/etc/systemd/system/qor-manager.service
# The plant holds before the sandbox starts.
test -f /opt/qor/etc/qor.yml && test -f /etc/zolt/manager.env
exec "$@"
)";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private",   "bash",
                                   "-c",      plant,     "plant",         outer.path()};
  auto inner = sb.CommandLineVia({"bash", "-c",
                                  "for p in /opt/qor /etc/zolt /etc/systemd/system/qor-manager.service; do"
                                  " if [ -e \"$p\" ]; then echo \"seen $p\"; fi; done; exec \"$@\"",
                                  "probe"},
                                 {"--skip-prereqs", "config", "get", "platform.image_tag"});
  argv.insert(argv.end(), inner.begin(), inner.end());
  auto r = sb.RunArgv(argv);
  EXPECT_EQ(r.out.find("seen"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("qor.yml"), std::string::npos) << r.err;
  // What the sandbox itself writes there is seen as before.
  sb.WriteHostFile("/opt/qor/etc/qor.yml", "platform:\n  image_tag: own\n", 0600);
  r = sb.RunArgv(argv);
  EXPECT_EQ(r.out.find("seen /etc"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("seen /opt/qor"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qor::testing
