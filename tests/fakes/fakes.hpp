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
#include "base/process.hpp"
#include "base/terminal.hpp"

namespace qor::testing {

base::ProcessOutput Ok(std::string out = "");
base::ProcessOutput Failed(int code, std::string err = "", std::string out = "");

// Records every command; answers with the first rule whose argv prefix
// matches (later rules added with the same prefix win), else success.
class FakeRunner : public base::ProcessRunner {
 public:
  using Handler = std::function<base::ProcessOutput(const base::Command&)>;

  void On(std::vector<std::string> prefix, base::ProcessOutput result);
  void On(std::vector<std::string> prefix, Handler h);
  // Answers a sequence for repeated calls; the last answer repeats.
  void OnSequence(std::vector<std::string> prefix, std::vector<base::ProcessOutput> results);

  base::ProcessOutput Run(const base::Command& cmd) override;
  bool LookPath(const std::string& name) override { return missing.count(name) == 0; }

  // argv joined by single blanks, one per call.
  std::vector<std::string> Lines() const;
  std::vector<base::Command> calls;
  std::set<std::string> missing;  // names LookPath does not find

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Handler h;
  };
  std::vector<Rule> rules_;
};

// Keys in, drawing out. Not a terminal unless told so.
class FakeTerminal : public base::Terminal {
 public:
  explicit FakeTerminal(bool tty = false) : in_tty(tty), out_tty(tty) {}
  void Feed(std::string_view keys);
  void Write(std::string_view s) override;
  void WriteErr(std::string_view s) override;
  bool InputIsTerminal() override { return in_tty; }
  bool OutputIsTerminal() override { return out_tty; }
  Result<std::optional<char>> ReadByte() override;
  Result<std::unique_ptr<RawMode>> EnterRawMode() override;

  std::string Out();
  std::string Err();
  bool in_tty;
  bool out_tty;
  int raw_depth = 0;  // raw modes entered and not yet restored
  int raw_entered = 0;

 private:
  std::mutex mu_;
  std::deque<char> input_;
  std::string out_, err_;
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

// Installs fakes as the process-wide defaults for one test's lifetime.
class SeamScope {
 public:
  SeamScope(base::ProcessRunner* r, base::Terminal* t, base::Clock* c);
  ~SeamScope();
};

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
