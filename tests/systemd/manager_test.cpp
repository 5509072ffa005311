/*
 * Checks the systemd units rendered for the stacks and the systemctl calls made by the manager.
 * One table of stacks drives both the golden-file comparison and the run of the real
 * systemd-analyze, so a stack added there needs a golden file too. The systemctl tests script a
 * reply for each argument list on a fake runner, call the manager, then compare the recorded
 * calls. The last two tests feed bad units to systemd-analyze to show that the verification can
 * fail.
 */
#include "systemd/manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"

namespace qor::systemd {
namespace {

using qor::testing::Failed;
using qor::testing::FakeRunner;
using qor::testing::Ok;
using Argvs = std::vector<std::vector<std::string>>;
constexpr auto kStrict = FakeRunner::Mode::Strict;
using qor::testing::TempDir;

struct Row {
  std::string stack, description;
};
const Row kStacks[] = {
    {"database", "QOR Database (PostgreSQL)"},
    {"s3", "QOR Object Storage (MinIO/S3)"},
    {"manager", "QOR Manager Stack (Balancer + Frontend + API + Task)"},
    {"worker", "QOR Worker Stack (Agent + DB + Redis)"},
    {"alert-report", "QOR Alert-Report Stack"},
};

// Derives the unit's fields from the stack name: "s3" gives "qor-s3",
// /opt/qor/etc/docker-compose-s3.yml and "qor-s3" again as the last field.
UnitData dataOf(const Row& r) {
  return {"qor-" + r.stack, r.description, "/opt/qor/etc/docker-compose-" + r.stack + ".yml", "qor-" + r.stack};
}

// Every stack's unit, byte for byte. QOR_UPDATE_GOLDEN=1 rewrites the files.
TEST(UnitManager, EveryStackUnitMatchesItsGolden) {
  // Only the variable's presence counts, so QOR_UPDATE_GOLDEN=0 rewrites the files as well.
  const bool update = std::getenv("QOR_UPDATE_GOLDEN") != nullptr;
  for (const auto& row : kStacks) {
    SCOPED_TRACE(row.stack);
    auto text = RenderUnit(dataOf(row));
    ASSERT_TRUE(text) << text.error().message();
    const std::string path = std::string(QOR_TEST_DATA) + "/qor-" + row.stack + ".service";
    if (update) {
      ASSERT_TRUE(base::WriteFile(path, *text, 0644));
      // An updating run compares nothing; the test has to run again without the variable to check
      // the text.
      continue;
    }
    auto golden = base::ReadFile(path);
    ASSERT_TRUE(golden) << "missing golden file " << path;
    EXPECT_EQ(*text, *golden);
  }
}

// A failed systemctl names the command and what it said, and runs nothing more.
TEST(UnitManager, FailuresNameTheCommandAndItsMessage) {
  FakeRunner r{kStrict};
  // The reply carries leading blanks and a newline to show that the output is trimmed before it
  // goes between the command and the exit status.
  r.On({"systemctl", "daemon-reload"}, Failed(1, "  Access denied\n"));
  r.On({"systemctl", "enable", "qor-s3.service"},
       Failed(1, "Failed to enable unit: Unit file qor-s3.service does not exist.\n"));
  Manager m(r, qor::testing::DiscardLogger());
  auto reload = m.DaemonReload();
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().message(), "systemctl daemon-reload: Access denied: exit status 1");
  auto enable = m.Enable("qor-s3");
  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().message(),
            "systemctl enable qor-s3.service: Failed to enable unit: Unit file qor-s3.service does not exist.: "
            "exit status 1");
  // The whole call list is compared, so a retry, an extra command or another order fails here.
  EXPECT_EQ(r.Argvs(), (Argvs{{"systemctl", "daemon-reload"}, {"systemctl", "enable", "qor-s3.service"}}));
}

TEST(UnitManager, IsActiveFollowsExitStatusOnly) {
  FakeRunner r{kStrict};
  r.On({"systemctl", "is-active", "--quiet", "qor-manager.service"}, Ok());
  // Codes 3 and 4 both read as not active, with or without a message on the error output.
  r.On({"systemctl", "is-active", "--quiet", "qor-worker.service"}, Failed(3));
  r.On({"systemctl", "is-active", "--quiet", "qor-missing.service"}, Failed(4, "Unit not found"));
  Manager m(r, qor::testing::DiscardLogger());
  EXPECT_TRUE(m.IsActive("qor-manager"));
  EXPECT_FALSE(m.IsActive("qor-worker"));
  EXPECT_FALSE(m.IsActive("qor-missing"));
  EXPECT_EQ(r.Argvs(), (Argvs{{"systemctl", "is-active", "--quiet", "qor-manager.service"},
                              {"systemctl", "is-active", "--quiet", "qor-worker.service"},
                              {"systemctl", "is-active", "--quiet", "qor-missing.service"}}));
  for (const auto& c : r.calls) EXPECT_EQ(c.out, base::Sink::Discard);
}

// systemd-analyze resolves the units ours require; a stand-in docker.service
// ahead of the default search path (the trailing colon keeps it) lets the
// check run on a machine without Docker while every other missing unit
// still fails it.
base::Command VerifyCommand(const TempDir& dir, std::vector<std::string> argv) {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // command.
  EXPECT_TRUE(base::MkdirAll(dir / "standin", 0755));
  EXPECT_TRUE(base::WriteFile(dir / "standin/docker.service",
                              "[Unit]\nDescription=Docker stand-in\n\n[Service]\nExecStart=/bin/true\n", 0644));
  auto cmd = base::Command::Collect(std::move(argv));
  cmd.env.emplace_back("SYSTEMD_UNIT_PATH", dir / "standin" + ":");
  return cmd;
}

// The real systemd checks every stack unit. The units name /usr/bin/docker,
// which systemd looks for on this machine: when Docker is not installed, that
// one complaint is tolerated and any other still fails the test.
TEST(UnitManager, UnitsPassSystemdAnalyzeVerify) {
  if (base::FindExecutable("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze not installed";
  const bool dockerMissing = !base::PathExists("/usr/bin/docker");
  TempDir dir;
  base::RealProcessRunner real;
  for (const auto& row : kStacks) {
    SCOPED_TRACE(row.stack);
    // The file keeps the unit's real name, since systemd takes a unit's name and type from its
    // file name.
    std::string unit = dir / ("qor-" + row.stack + ".service");
    ASSERT_TRUE(base::WriteFile(unit, RenderUnit(dataOf(row)).value(), 0644));
    auto o = real.Run(VerifyCommand(dir, {"systemd-analyze", "verify", unit}));
    std::vector<std::string> complaints;
    for (const auto& line : base::SplitLines(o.err + o.out)) {
      if (dockerMissing && line.find("Command /usr/bin/docker is not executable") != std::string::npos) continue;
      if (base::TrimSpace(line).empty()) continue;
      complaints.push_back(line);
    }
    EXPECT_TRUE(complaints.empty()) << base::Join(complaints, "\n");
    // The tolerated complaint can make the exit status non-zero by itself, so the status is
    // checked only where Docker is present.
    if (!dockerMissing) {
      EXPECT_TRUE(o.ok()) << o.err;
    }
  }
}

TEST(UnitManager, VerifyCatchesBrokenUnitsSoTheCheckAboveMeansSomething) {
  if (base::FindExecutable("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir dir;
  // The misspelt service type is the one intended error. The test looks for that word in the
  // output and does not rely on the exit status.
  ASSERT_TRUE(base::WriteFile(dir / "qor-bad.service",
                              "[Unit]\nDescription=x\n\n[Service]\nType=simpel\nExecStart=/bin/true\n\n[Install]\n"
                              "WantedBy=multi-user.target\n",
                              0644));
  base::RealProcessRunner real;
  auto o = real.Run(VerifyCommand(dir, {"systemd-analyze", "verify", dir / "qor-bad.service"}));
  EXPECT_NE((o.err + o.out).find("simpel"), std::string::npos);
}

// The stand-in covers docker.service alone: any other unit a file requires
// and the machine lacks is still reported.
TEST(UnitManager, VerifyStillReportsOtherMissingUnits) {
  if (base::FindExecutable("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze not installed";
  TempDir dir;
  // ExecStart is /bin/true, so a missing docker program cannot be what makes this unit fail; only
  // the second required unit is absent.
  ASSERT_TRUE(base::WriteFile(dir / "qor-needy.service",
                              "[Unit]\nDescription=x\nRequires=docker.service qor-no-such-unit.service\n\n"
                              "[Service]\nExecStart=/bin/true\n",
                              0644));
  base::RealProcessRunner real;
  auto o = real.Run(VerifyCommand(dir, {"systemd-analyze", "verify", dir / "qor-needy.service"}));
  EXPECT_FALSE(o.ok());
  EXPECT_NE((o.err + o.out).find("qor-no-such-unit.service"), std::string::npos) << o.err + o.out;
  EXPECT_EQ((o.err + o.out).find("Unit docker.service not found"), std::string::npos) << o.err + o.out;
}

}  // namespace
}  // namespace qor::systemd
