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

}  // namespace
}  // namespace qor::testing
