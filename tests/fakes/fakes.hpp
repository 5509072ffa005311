#pragma once
// Test doubles for the three seams: a recording process runner, a scripted
// terminal and a clock that advances only when slept on.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/terminal.hpp"

namespace qor::testing {

base::ProcessOutput Ok(std::string out = "");
base::ProcessOutput Failed(int code, std::string err = "", std::string out = "");

using Argv = std::vector<std::string>;

// Records every command and answers with the last rule added whose argv
// prefix matches.
//
// Strict (the default): a command no rule matches fails the test (and
// answers exit 127, as a missing program would), and a rule added with
// On/OnSequence that no command used fails the test when the runner is
// destroyed. Allow adds a rule that may go unused.
// Lenient, asked for by a test that only looks at part of what runs: a
// command no rule matches succeeds with no output, and unused rules pass.
class FakeRunner : public base::ProcessRunner {
 public:
  enum class Mode { Lenient, Strict };
  using Handler = std::function<base::ProcessOutput(const base::Command&)>;

  explicit FakeRunner(Mode mode = Mode::Strict) : mode_(mode) {}
  ~FakeRunner() override;
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  void On(Argv prefix, base::ProcessOutput result);
  void On(Argv prefix, Handler h);
  // Answers a sequence for repeated calls; the last answer repeats.
  void OnSequence(Argv prefix, std::vector<base::ProcessOutput> results);
  // Like On, but a rule that no command uses is not an error.
  void Allow(Argv prefix, base::ProcessOutput result = {});
  void Allow(Argv prefix, Handler h);

  base::ProcessOutput Run(const base::Command& cmd) override;
  bool LookPath(const std::string& name) override { return missing.count(name) == 0; }

  // The argument vectors of the calls, in order.
  std::vector<Argv> Argvs() const;
  // argv joined by single blanks, one per call (only for messages; assert on Argvs).
  std::vector<std::string> Lines() const;
  std::vector<base::Command> calls;
  std::set<std::string> missing;  // names LookPath does not find

 private:
  struct Rule {
    Argv prefix;
    Handler h;
    bool required = true;
    int used = 0;
  };
  Mode mode_;
  std::vector<Rule> rules_;
  // Calls may come from several threads (stacks brought up together): the
  // record and the rules' counts are kept under it; handlers run outside it.
  mutable std::mutex mu_;
};

// Keys in, drawing out. Not a terminal unless told so.
class FakeTerminal : public base::Terminal {
 public:
  explicit FakeTerminal(bool tty = false) : in_tty(tty), out_tty(tty) {}
  void Feed(std::string_view keys);
  bool InputIsTerminal() override { return in_tty; }
  bool OutputIsTerminal() override { return out_tty; }
  size_t Width() override { return width; }
  Result<std::optional<char>> ReadByte() override;
  Result<std::unique_ptr<RawMode>> EnterRawMode() override;

  std::string Out();
  std::string Err();
  // Both streams in the order they were written, as one screen shows them.
  std::string Screen();
  bool in_tty;
  bool out_tty;
  size_t width = base::kDefaultWidth;  // columns of standard output
  int raw_depth = 0;                   // raw modes entered and not yet restored
  int raw_entered = 0;

 protected:
  void PutOut(std::string_view s) override;
  void PutErr(std::string_view s) override;

 private:
  std::mutex mu_;
  std::deque<char> input_;
  std::string out_, err_, screen_;
};

// Starts at a fixed moment; Sleep advances time and is recorded.
class FakeClock : public base::Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1771329600)));
  time_point Now() override;
  void Sleep(std::chrono::milliseconds d) override;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;  // runs after each Sleep (tests change answers over time)

 private:
  std::mutex mu_;
  time_point now_;
};

// A logger keeping every record (debug level and up), one line each.
struct LogRecorder {
  std::string Text() {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
  log::Logger logger{log::Level::Debug, [this](std::string_view line) {
                       std::lock_guard<std::mutex> l(mu);
                       text += std::string(line) + "\n";
                     }};
};

// A logger that drops every record, for tests that do not look at the log.
log::Logger& DiscardLogger();

// Permission bits of `path` itself (links are not followed); 0 when it does not exist.
unsigned ModeOf(const std::string& path);

// A fresh temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace qor::testing
