/*
 * Runs real bash children through RealProcessRunner and checks what comes back: output, exit code
 * and error text. A test describes the child in a Command, saying where each stream goes and
 * sometimes a time limit, and Run hands back one result when the child has ended or been stopped.
 * The later tests also ask NoChildLeft whether the child was reaped, which holds only if no other
 * child of the test process is around. Poll is replaced in one test, to reach failures a real one
 * seldom gives.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

// Lets a test pick the two sinks freely, for pairings such as Discard with Discard.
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

  // Combined puts both streams into out. That b lands between a and c shows they share one
  // channel, for two pipes read apart would not keep this order.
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

  // $$ is the shell's own process id, so bash kills itself and the error names the signal instead
  // of an exit status.
  auto killed = r.Run(Command::Quiet({"bash", "-c", "kill -KILL $$"}));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error->message(), "signal: killed");

  // A program that cannot be found comes back as an ordinary failed result, with a message of its
  // own.
  auto missing = r.Run(Command::Quiet({"qor-no-such-program"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(), "exec: \"qor-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(r.LookPath("qor-no-such-program"));
  EXPECT_TRUE(r.LookPath("bash"));
}

TEST(Process, StdinIsNullAndEnvIsForTheChildOnly) {
  RealProcessRunner r;
  // cat ends only when its input does, so printf is reached because stdin is at its end from the
  // start. The output must then be the variable alone, with its blanks kept.
  Command c = Command::Collect({"bash", "-c", "cat; printf '%s' \"$QOR_SECRET\""});
  c.env = {{"QOR_SECRET", "s3cr3t with blanks"}};
  auto res = r.Run(c);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "s3cr3t with blanks");
  // The variable must not have been set in this process on the way to the child.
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
  // The exact size shows that nothing was cut off, while stderr was still collected beside the
  // file.
  EXPECT_EQ(ReadFile(tmp / "dump.sql")->size(), 3000000u);

  // The name is always a new file: a link planted there is not written
  // through, and the child never runs.
  ASSERT_TRUE(WriteFile(tmp / "victim", "kept", 0644));
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / "planted.sql").c_str()), 0);
  c.stdout_path = tmp / "planted.sql";
  EXPECT_FALSE(r.Run(c).ok());
  EXPECT_EQ(ReadFile(tmp / "victim").value(), "kept");
}

// An open file handed over: the child reads it from the offset it is at and
// writes into another, with no name looked up again.
TEST(Process, StdinAndStdoutFromOpenDescriptors) {
  qor::testing::TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "in", "skipped|read by the child", 0600));
  int in = ::open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // "skipped|" is 8 bytes long, so the child's first byte is the r of "read".
  ASSERT_EQ(::lseek(in, 8, SEEK_SET), 8);
  // Renamed away and replaced: the descriptor still reads the first file.
  ASSERT_EQ(::rename((tmp / "in").c_str(), (tmp / "gone").c_str()), 0);
  ASSERT_TRUE(WriteFile(tmp / "in", "another file", 0600));
  // O_TMPFILE makes a file with no name in the directory, so the output can arrive only through
  // the descriptor itself.
  int out = ::open(tmp.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  RealProcessRunner r;
  Command c;
  c.argv = {"bash", "-c", "tr a-z A-Z; echo warn >&2"};
  c.stdin_fd = in;
  c.out = Sink::File;
  c.stdout_fd = out;
  c.err = Sink::Collect;
  auto res = r.Run(c);
  ASSERT_TRUE(res.ok()) << res.err;
  EXPECT_EQ(res.err, "warn\n");
  char buf[64] = {};
  // "read by the child" is 17 bytes. pread names its own offset 0, because the child shares this
  // descriptor's file position and has moved it to the end of what it wrote.
  ASSERT_EQ(::pread(out, buf, sizeof buf, 0), 17);
  EXPECT_EQ(std::string(buf, 17), "READ BY THE CHILD");
  // The descriptors stay the caller's.
  EXPECT_EQ(::fcntl(in, F_GETFD), FD_CLOEXEC);
  // Closing succeeds only if the runner left both descriptors open.
  EXPECT_EQ(::close(in), 0);
  EXPECT_EQ(::close(out), 0);
}

TEST(Process, TeeShowsAndKeepsStderr) {
  RealProcessRunner r;
  Command c;
  c.argv = {"bash", "-c", "echo denied >&2; exit 1"};
  c.out = Sink::Discard;
  c.err = Sink::Tee;
  ::testing::internal::CaptureStderr();
  auto res = r.Run(c);
  // Ends the capture and returns what reached the real stderr. The same text must also be in
  // res.err: Tee shows it and keeps it.
  std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.err, "denied\n");
  EXPECT_EQ(shown, "denied\n");
}

}  // namespace
}  // namespace qor::base

namespace qor::base {
namespace {

// Both pipes are read at once: a child filling one while we wait on the
// other would block for ever once a pipe (64 KiB) is full.
TEST(Process, LargeOutputOnBothStreamsAtOnce) {
  struct Case {
    std::string label, script;
  };
  // Both sizes are well above what a pipe holds, so a runner that emptied one stream before the
  // other would hang in at least one of the orders below.
  const std::string out(300000, 'o'), err(200000, 'e');
  for (const auto& c : std::vector<Case>{
           {"stderr first", "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"},
           {"stdout first", "head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2"},
           {"interleaved", "(head -c 200000 /dev/zero | tr '\\0' e >&2) & head -c 300000 /dev/zero | tr '\\0' o; wait"},
       }) {
    SCOPED_TRACE(c.label);
    auto res = RealProcessRunner().Run(Command::Collect({"bash", "-c", c.script}));
    ASSERT_TRUE(res.ok()) << res.error->message();
    // Compared inside EXPECT_TRUE so that a failure prints the size and not hundreds of thousands
    // of letters.
    EXPECT_TRUE(res.out == out) << res.out.size();
    EXPECT_TRUE(res.err == err) << res.err.size();
  }
}

// No child of the test process is left unreaped.
bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Process, TimeLimitKillsTheChildAndKeepsWhatItSaid) {
  struct Case {
    std::string label;
    Command cmd;
  };
  qor::testing::TempDir tmp;
  const std::string grandchild = tmp / "grandchild.pid";
  // Takes the command by value and returns it with a limit of 300 ms, far shorter than the 30
  // seconds each child would sleep.
  auto with = [](Command c) {
    c.timeout = std::chrono::milliseconds(300);
    return c;
  };
  // exec turns bash itself into the sleeper, so killing the child ends it. With the streams closed
  // first, both pipes end early and the limit must still hold while waiting for the exit. In the
  // last case sleep inherits the pipes and outlives bash, so waiting for end of file would take
  // the full 30 seconds.
  for (const auto& c : std::vector<Case>{
           {"collected", with(Command::Collect({"bash", "-c", "echo partial; echo note >&2; exec sleep 30"}))},
           {"streams closed first",
            with(Command::Collect({"bash", "-c", "echo partial; echo note >&2; exec >&- 2>&-; exec sleep 30"}))},
           {"nothing collected", with(Sh("echo partial; echo note >&2; exec sleep 30", Sink::Discard, Sink::Discard))},
           {"grandchild holds the pipe",
            with(Command::Collect(
                {"bash", "-c", "echo partial; echo note >&2; sleep 30 & echo $! >" + grandchild + "; wait"}))},
       }) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    auto res = RealProcessRunner().Run(c.cmd);
    // Far below the child's own 30 seconds, without timing the limit itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error->message(), "tempo limite de 300ms excedido; processo encerrado");
    // A child stopped by the limit has no exit status of its own, hence -1.
    EXPECT_EQ(res.exit_code, -1);
    // With Discard there is nothing to compare; the other rows must keep what was written before
    // the kill.
    if (c.cmd.out == Sink::Collect) {
      EXPECT_EQ(res.out, "partial\n");
      EXPECT_EQ(res.err, "note\n");
    }
    EXPECT_TRUE(NoChildLeft());
  }
  // The grandchild is not ours to kill; the test tidies it up.
  if (auto pid = ReadFile(grandchild)) ::kill(std::stoi(*pid), SIGKILL);

  // A child that ends in time is not affected by its limit.
  Command quick = Command::Collect({"bash", "-c", "echo done; exit 4"});
  quick.timeout = std::chrono::seconds(30);
  auto res = RealProcessRunner().Run(quick);
  EXPECT_EQ(res.out, "done\n");
  EXPECT_EQ(res.error->message(), "exit status 4");
  EXPECT_EQ(res.exit_code, 4);
}

// Has poll's signature so it can be passed to the runner in its place, and fails on every call.
int FailingPoll(pollfd*, nfds_t, int) {
  errno = ENOMEM;
  return -1;
}

// The flag is static and lives as long as the process: only the very first call is interrupted,
// and later calls go to the real poll.
int InterruptedPollOnce(pollfd* fds, nfds_t n, int timeout) {
  static bool interrupted = false;
  if (!interrupted) {
    interrupted = true;
    errno = EINTR;
    return -1;
  }
  return ::poll(fds, n, timeout);
}

TEST(Process, PollFailureKillsReapsAndReports) {
  // The child would still be sleeping when poll fails, so the runner has to kill and reap it
  // before it returns. The message carries the full path that FindExecutable gives, not the bare
  // word bash.
  auto res = RealProcessRunner(FailingPoll).Run(Command::Collect({"bash", "-c", "exec sleep 30"}));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error->message(), "poll " + FindExecutable("bash") + ": cannot allocate memory");
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_TRUE(NoChildLeft());

  // An interrupted poll is simply retried.
  auto again = RealProcessRunner(InterruptedPollOnce).Run(Command::Collect({"bash", "-c", "echo fine"}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.out, "fine\n");
}

}  // namespace
}  // namespace qor::base
