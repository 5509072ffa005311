// Installing the runner: queue directory, script, units and timer activation.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "runner/runner.hpp"

namespace qor::runner {
namespace {

using qor::testing::ModeOf;

using qor::testing::Failed;
using qor::testing::FakeClock;
using qor::testing::FakeRunner;
using qor::testing::FakeTerminal;
using qor::testing::TempDir;

// Checks what installing the runner leaves behind. The fixture points the queue, script and unit
// directories below a temporary root and passes Install a fake process runner, so the host's own
// systemd units stay out of reach and the systemctl calls can be compared as data. Tests set up
// the starting state, call Install, then read back modes, owners, file text, log records and error
// messages. The RunnerUnits tests skip Install and check what RenderUnit produces from a given set
// of paths. GoogleTest builds a fresh fixture for each test, so recorded calls and logs do not
// carry over.
class RunnerInstall : public ::testing::Test {
 protected:
  // Only the unit directory exists beforehand. The queue and script directories are left for
  // Install to create, and the missing "opt" lets the creation failure test put a file in its
  // place.
  void SetUp() override {
    where_.QueueDir = tmp_ / "opt/qor/var/management-queue";
    where_.ScriptDir = tmp_ / "opt/qor/scripts";
    where_.UnitDir = tmp_ / "etc/systemd/system";
    ASSERT_TRUE(base::MkdirAll(where_.UnitDir, 0755));
    // systemctl is the only program the installation runs.
    runner_.Allow({"systemctl"});
  }
  TempDir tmp_;
  Locations where_;
  FakeRunner runner_{FakeRunner::Mode::Strict};
  FakeTerminal term_;
  FakeClock clock_;
  qor::testing::LogRecorder logs_;
};

TEST_F(RunnerInstall, WritesEverythingAndStartsTheTimer) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to 1000:1000 needs root";
  ::umask(027);
  // A mask of 027 would cut plain creation modes: 0770 to 0750, 0755 to 0750 and 0644 to 0640. The
  // exact modes expected below therefore show that the result does not depend on the caller's
  // mask.
  auto st = Install(runner_, logs_.logger, "/opt/qor/etc", where_);
  ::umask(022);
  // The mask belongs to the whole process and a failed ASSERT returns at once, so it is put back
  // before this check; otherwise later tests would run under 027.
  ASSERT_TRUE(st) << st.error().message();
  // Each step leaves one record, in order, on the logger it was given.
  const std::string log = logs_.Text();
  const size_t queue_at = log.find("msg=\"queue dir configurada\"");
  const size_t timer_at = log.find("msg=\"timer ativado\"");
  // Both searches must succeed before the positions are compared: npos is the largest size_t, so a
  // missing timer record would pass the "less than" check.
  ASSERT_NE(queue_at, std::string::npos) << log;
  ASSERT_NE(timer_at, std::string::npos) << log;
  EXPECT_LT(queue_at, timer_at);

  struct stat q {};
  ASSERT_EQ(::stat(where_.QueueDir.c_str(), &q), 0);
  EXPECT_EQ(q.st_uid, 1000u);
  EXPECT_EQ(q.st_gid, 1000u);
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so 02770 would
  // fail here.
  EXPECT_EQ(q.st_mode & 07777, 0770u);  // set explicitly, whatever the mask left

  const std::string script = where_.ScriptDir + "/management-runner.sh";
  EXPECT_EQ(ModeOf(script), 0755u);
  EXPECT_EQ(base::ReadFile(script).value(), std::string(Script().value()));

  const std::string service = where_.UnitDir + "/qor-management-runner.service";
  const std::string timer = where_.UnitDir + "/qor-management-runner.timer";
  EXPECT_EQ(ModeOf(service), 0644u);
  auto text = base::ReadFile(service).value();
  // The line feed ends each searched value: a longer path that merely starts with the expected one
  // does not match.
  EXPECT_NE(text.find("ExecStart=" + script + "\n"), std::string::npos);
  EXPECT_NE(text.find("Environment=MGMT_QUEUE_DIR=" + where_.QueueDir + "\n"), std::string::npos);
  // The second argument of Install feeds both this variable and WorkingDirectory, so the two have
  // to agree.
  EXPECT_NE(text.find("Environment=MGMT_COMPOSE_DIR=/opt/qor/etc\n"), std::string::npos);
  EXPECT_NE(text.find("WorkingDirectory=/opt/qor/etc\n"), std::string::npos);
  EXPECT_NE(text.find("ReadWritePaths=" + where_.QueueDir + "\n"), std::string::npos);
  EXPECT_TRUE(base::IsRegularFile(timer));

  // Order matters: systemd has to reload its unit files before it can enable the timer just
  // written. The whole list is compared, so an extra call fails too.
  EXPECT_EQ(runner_.Argvs(),
            (std::vector<qor::testing::Argv>{{"systemctl", "daemon-reload"},
                                             {"systemctl", "enable", "--now", "qor-management-runner.timer"}}));
}

TEST_F(RunnerInstall, TightensAnExistingQueueDirectoryAndKeepsAnExistingScriptMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to 1000:1000 needs root";
  ASSERT_TRUE(base::MkdirAll(where_.QueueDir, 0777));
  // The mode given to directory creation is subject to the umask, while chmod is not; this makes
  // the directory really start at 0777.
  ASSERT_EQ(::chmod(where_.QueueDir.c_str(), 0777), 0);
  ASSERT_TRUE(base::MkdirAll(where_.ScriptDir, 0755));
  // Mode 0700 differs from the 0755 of a fresh install, which tells a kept mode from a newly set
  // one, while the text "old" must be replaced.
  ASSERT_TRUE(base::WriteFile(where_.ScriptPath(), "old", 0700));
  ASSERT_TRUE(Install(runner_, logs_.logger, "/opt/qor/etc", where_));
  EXPECT_EQ(ModeOf(where_.QueueDir), 0770u);
  EXPECT_EQ(ModeOf(where_.ScriptPath()), 0700u);
  EXPECT_EQ(base::ReadFile(where_.ScriptPath()).value(), std::string(Script().value()));
}

TEST_F(RunnerInstall, SystemctlFailuresCarryTheirContext) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to 1000:1000 needs root";
  runner_.On({"systemctl", "enable"}, Failed(1, "  Unit not found.\n"));
  auto st = Install(runner_, logs_.logger, "/opt/qor/etc", where_);
  ASSERT_FALSE(st);
  // The message is built from the outside in: the step, the full command, its output with
  // surrounding blanks trimmed, then the exit status.
  EXPECT_EQ(st.error().message(),
            "enable --now qor-management-runner.timer: systemctl enable --now qor-management-runner.timer: "
            "Unit not found.: exit status 1");

  // The enable failure set above is not withdrawn, but the reload runs first, so its error is the
  // one returned.
  runner_.On({"systemctl", "daemon-reload"}, Failed(1, "boom"));
  st = Install(runner_, logs_.logger, "/opt/qor/etc", where_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "daemon-reload: systemctl daemon-reload: boom: exit status 1");
}

TEST_F(RunnerInstall, QueueDirectoryCreationFailureStopsEverything) {
  // A regular file as a parent makes directory creation fail even for root, which a permission bit
  // would not. The failure comes before any chown, so this test needs no root check.
  ASSERT_TRUE(base::WriteFile(tmp_ / "opt", "a file where a directory belongs", 0644));
  auto st = Install(runner_, logs_.logger, "/opt/qor/etc", where_);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 is a "starts with" test; the system's own reason after the
  // prefix is left open.
  EXPECT_EQ(st.error().message().rfind("criando " + where_.QueueDir + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(runner_.calls.empty());
}

// The units as systemd itself reads them. The executable and directories
// they name are fixtures inside a temporary directory, and a stand-in
// docker.service comes first in the unit search path (the trailing colon
// keeps the default one), so that verify has nothing to complain about but
// the files' own content, whether or not the machine has Docker.
TEST(RunnerUnits, PassSystemdAnalyzeVerify) {
  if (base::FindExecutable("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "standin", 0755));
  ASSERT_TRUE(base::WriteFile(tmp / "standin/docker.service",
                              "[Unit]\nDescription=Docker stand-in\n\n[Service]\nExecStart=/bin/true\n", 0644));
  ASSERT_TRUE(base::MkdirAll(tmp / "queue", 0770));
  ASSERT_TRUE(base::MkdirAll(tmp / "etc", 0755));
  ASSERT_TRUE(base::WriteFile(tmp / "management-runner.sh", Script().value(), 0755));
  const UnitData data{tmp / "management-runner.sh", tmp / "queue", tmp / "etc"};
  std::vector<std::string> argv = {"systemd-analyze", "verify"};
  // Both units go into one verify run because the timer refers to the service. The files keep
  // their unit names, since systemd takes the type from the suffix.
  for (const char* unit : {kServiceUnit, kTimerUnit}) {
    auto text = RenderUnit(unit, data);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(base::WriteFile(tmp / unit, *text, 0644));
    argv.push_back(tmp / unit);
  }
  base::Command cmd = base::Command::Combined(argv);
  // The slash binds tighter than the plus, so the colon is appended to the finished path.
  cmd.env.emplace_back("SYSTEMD_UNIT_PATH", tmp / "standin" + ":");
  auto res = base::RealProcessRunner().Run(cmd);
  EXPECT_TRUE(res.ok()) << res.out;
  // verify reports ignored lines (unknown keys, bad values) on its output
  // while still exiting 0.
  EXPECT_EQ(base::TrimSpace(res.out), "");
}

TEST(RunnerUnits, ContentAsSystemdNeedsIt) {
  const UnitData data{"/opt/qor/scripts/management-runner.sh", "/opt/qor/var/management-queue", "/opt/qor/etc"};
  auto service = RenderUnit(kServiceUnit, data);
  auto timer = RenderUnit(kTimerUnit, data);
  ASSERT_TRUE(service);
  ASSERT_TRUE(timer);
  // Key lines, in their sections; comments are free text.
  auto keys = [](const std::string& text) {
    // Only empty lines and those with # in the first column are dropped; an indented comment would
    // count as a key line.
    std::vector<std::string> out;
    for (auto& l : base::SplitLines(text)) {
      if (!l.empty() && l[0] != '#') out.push_back(l);
    }
    return out;
  };
  // The exact, ordered list means that adding, removing or moving a setting requires a change
  // here. ProtectSystem=strict makes the file system read-only for the service, so ReadWritePaths
  // must name the queue.
  EXPECT_EQ(keys(*service), (std::vector<std::string>{
                                "[Unit]",
                                "Description=QOR Management Runner — executa comandos enfileirados pelo manager-api",
                                "Documentation=https://github.com/qorvane/qorctl/blob/main/README.md",
                                "After=docker.service network.target",
                                "Requires=docker.service",
                                "[Service]",
                                "Type=oneshot",
                                "WorkingDirectory=/opt/qor/etc",
                                "Environment=MGMT_QUEUE_DIR=/opt/qor/var/management-queue",
                                "Environment=MGMT_COMPOSE_DIR=/opt/qor/etc",
                                "ExecStart=/opt/qor/scripts/management-runner.sh",
                                "TimeoutStartSec=15min",
                                "RuntimeDirectory=qor-management-runner",
                                "RuntimeDirectoryMode=0700",
                                "StateDirectory=qor-management-runner",
                                "StateDirectoryMode=0700",
                                "NoNewPrivileges=true",
                                "ProtectSystem=strict",
                                "ProtectHome=read-only",
                                "ReadWritePaths=/opt/qor/var/management-queue",
                                "PrivateTmp=true",
                                "PrivateDevices=true",
                                "ProtectKernelTunables=true",
                                "ProtectKernelModules=true",
                                "ProtectKernelLogs=true",
                                "ProtectControlGroups=true",
                                "ProtectClock=true",
                                "ProtectHostname=true",
                                "RestrictSUIDSGID=true",
                                "RestrictRealtime=true",
                                "RestrictNamespaces=true",
                                "LockPersonality=true",
                                "SystemCallArchitectures=native",
                                "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                                "UMask=0077",
                                "StandardOutput=journal",
                                "StandardError=journal",
                            }));
  // The first run comes 30 seconds after boot, later ones a minute after the last activation.
  // AccuracySec narrows systemd's default one-minute leeway, which could otherwise nearly double
  // the interval.
  EXPECT_EQ(keys(*timer), (std::vector<std::string>{
                              "[Unit]",
                              "Description=Agenda execucao do QOR Management Runner (a cada 1 minuto)",
                              "Documentation=https://github.com/qorvane/qorctl/blob/main/README.md",
                              "Requires=qor-management-runner.service",
                              "[Timer]",
                              "OnBootSec=30s",
                              "OnUnitActiveSec=1min",
                              "Unit=qor-management-runner.service",
                              "AccuracySec=5s",
                              "[Install]",
                              "WantedBy=timers.target",
                          }));
}

}  // namespace
}  // namespace qor::runner
