#include "base/process.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

Command Sh(const std::string& script, Sink out, Sink err) {
  Command c;
  c.argv = {"bash", "-c", script};
  c.out = out;
  c.err = err;
  return c;
}

TEST(Process, CollectsStreamsApartOrTogether) {
  RealProcessRunner r;
  auto apart = r.Run(Sh("echo out; echo err >&2; echo out2", Sink::Collect, Sink::Collect));
  ASSERT_TRUE(apart.ok());
  EXPECT_EQ(apart.out, "out\nout2\n");
  EXPECT_EQ(apart.err, "err\n");

  auto together = r.Run(Command::Combined({"bash", "-c", "echo a; echo b >&2; echo c"}));
  EXPECT_EQ(together.out, "a\nb\nc\n");
  EXPECT_EQ(together.err, "");

  auto quiet = r.Run(Command::Quiet({"bash", "-c", "echo hidden; echo shown >&2"}));
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "shown\n");
}

TEST(Process, FailuresCarryExitStatusAndOutput) {
  RealProcessRunner r;
  auto res = r.Run(Command::Quiet({"bash", "-c", "echo boom >&2; exit 3"}));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.error->message(), "exit status 3");
  EXPECT_EQ(res.err, "boom\n");

  auto killed = r.Run(Command::Quiet({"bash", "-c", "kill -KILL $$"}));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error->message(), "signal: killed");

  auto missing = r.Run(Command::Quiet({"qor-no-such-program"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(), "exec: \"qor-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(r.LookPath("qor-no-such-program"));
  EXPECT_TRUE(r.LookPath("bash"));
}

TEST(Process, StdinIsNullAndEnvIsForTheChildOnly) {
  RealProcessRunner r;
  Command c = Command::Collect({"bash", "-c", "cat; printf '%s' \"$QOR_SECRET\""});
  c.env = {{"QOR_SECRET", "s3cr3t with blanks"}};
  auto res = r.Run(c);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "s3cr3t with blanks");
  EXPECT_EQ(getenv("QOR_SECRET"), nullptr);
}

TEST(Process, StdoutIntoFileStreamsLargeOutput) {
  qor::testing::TempDir tmp;
  RealProcessRunner r;
  Command c;
  c.argv = {"bash", "-c", "head -c 3000000 /dev/zero; echo warn >&2"};
  c.out = Sink::File;
  c.err = Sink::Collect;
  c.stdout_path = tmp / "dump.sql";
  auto res = r.Run(c);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.err, "warn\n");
  EXPECT_EQ(ReadFile(tmp / "dump.sql")->size(), 3000000u);
}

TEST(Process, TeeShowsAndKeepsStderr) {
  RealProcessRunner r;
  Command c;
  c.argv = {"bash", "-c", "echo denied >&2; exit 1"};
  c.out = Sink::Discard;
  c.err = Sink::Tee;
  ::testing::internal::CaptureStderr();
  auto res = r.Run(c);
  std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.err, "denied\n");
  EXPECT_EQ(shown, "denied\n");
}

}  // namespace
}  // namespace qor::base
