#include "fakes/fakes.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace qor::testing {

base::ProcessOutput Ok(std::string out) {
  base::ProcessOutput o;
  o.exit_code = 0;
  o.out = std::move(out);
  return o;
}

base::ProcessOutput Failed(int code, std::string err, std::string out) {
  base::ProcessOutput o;
  o.exit_code = code;
  o.err = std::move(err);
  o.out = std::move(out);
  o.error = Error(fmt::format("exit status {}", code));
  return o;
}

FakeRunner::~FakeRunner() {
  if (mode_ != Mode::Strict) return;
  for (const auto& r : rules_) {
    if (r.required && r.used == 0)
      ADD_FAILURE() << "FakeRunner: expected command never ran: " << base::Join(r.prefix, " ");
  }
}

void FakeRunner::On(Argv prefix, base::ProcessOutput result) {
  On(std::move(prefix), [result](const base::Command&) { return result; });
}

void FakeRunner::On(Argv prefix, Handler h) { rules_.push_back({std::move(prefix), std::move(h)}); }

void FakeRunner::Allow(Argv prefix, base::ProcessOutput result) {
  // Exit code -1 without an error is taken as unset and becomes success; On makes no such change.
  if (result.exit_code == -1 && !result.error) result.exit_code = 0;
  Allow(std::move(prefix), [result](const base::Command&) { return result; });
}

void FakeRunner::Allow(Argv prefix, Handler h) {
  On(std::move(prefix), std::move(h));
  rules_.back().required = false;
}

void FakeRunner::OnSequence(Argv prefix, std::vector<base::ProcessOutput> results) {
  auto idx = std::make_shared<size_t>(0);
  On(std::move(prefix), [results, idx](const base::Command&) {
    // The index stops at the last element: with two results, four calls use 0, 1, 1, 1. At least
    // one result is needed.
    size_t i = std::min(*idx, results.size() - 1);
    ++*idx;
    return results[i];
  });
}

base::ProcessOutput FakeRunner::Run(const base::Command& cmd) {
  std::unique_lock<std::mutex> lock(mu_);
  calls.push_back(cmd);
  // Newest first, so a later rule overrides an earlier one: with a rule for "docker" and then one
  // for "docker ps", the command "docker ps -a" gets the second and "docker pull" the first. An
  // empty prefix matches any command.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const auto& p = it->prefix;
    if (p.size() > cmd.argv.size()) continue;
    if (std::equal(p.begin(), p.end(), cmd.argv.begin())) {
      ++it->used;
      // The handler is copied and the lock dropped before the call, so a handler may itself run a
      // command on this runner without deadlock.
      Handler h = it->h;
      lock.unlock();
      base::ProcessOutput o = h(cmd);
      // Combined output: what a test puts in err shows up in out, as it would.
      if (cmd.err == base::Sink::Merge && !o.err.empty()) {
        o.out += o.err;
        o.err.clear();
      }
      return o;
    }
  }
  if (mode_ == Mode::Strict) {
    ADD_FAILURE() << "FakeRunner: unexpected command: " << base::Join(cmd.argv, " ");
    return Failed(127, "unexpected command");
  }
  return Ok();
}

std::vector<Argv> FakeRunner::Argvs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Argv> out;
  for (const auto& c : calls) out.push_back(c.argv);
  return out;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(base::Join(c.argv, " "));
  return out;
}

void FakeTerminal::Feed(std::string_view keys) {
  std::lock_guard<std::mutex> l(mu_);
  input_.insert(input_.end(), keys.begin(), keys.end());
}

void FakeTerminal::PutOut(std::string_view s) {
  std::lock_guard<std::mutex> l(mu_);
  out_.append(s);
  screen_.append(s);
}

void FakeTerminal::PutErr(std::string_view s) {
  std::lock_guard<std::mutex> l(mu_);
  err_.append(s);
  screen_.append(s);
}

std::string FakeTerminal::Screen() {
  std::lock_guard<std::mutex> l(mu_);
  return screen_;
}

Result<std::optional<char>> FakeTerminal::ReadByte() {
  std::lock_guard<std::mutex> l(mu_);
  // An empty queue yields success with no byte instead of waiting for input.
  if (input_.empty()) return std::optional<char>();
  char c = input_.front();
  input_.pop_front();
  return std::optional<char>(c);
}

namespace {
class FakeRaw : public base::Terminal::RawMode {
 public:
  explicit FakeRaw(int* depth) : depth_(depth) { ++*depth_; }
  ~FakeRaw() override { Restore(); }
  void Restore() override {
    // The pointer doubles as the still-active flag: an explicit Restore followed by the destructor
    // lowers the count just once.
    if (depth_) --*depth_;
    depth_ = nullptr;
  }

 private:
  int* depth_;
};
}  // namespace

Result<std::unique_ptr<base::Terminal::RawMode>> FakeTerminal::EnterRawMode() {
  if (!in_tty) return Fail(Error("inappropriate ioctl for device"));
  ++raw_entered;
  return std::unique_ptr<RawMode>(new FakeRaw(&raw_depth));
}

std::string FakeTerminal::Out() {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

std::string FakeTerminal::Err() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

FakeClock::FakeClock(time_point start) : now_(start) {}

FakeClock::time_point FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

void FakeClock::Sleep(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
    sleeps.push_back(d);
  }
  // Called with the lock released, so the hook can call Now and sees the time already advanced.
  if (on_sleep) on_sleep();
}

log::Logger& DiscardLogger() {
  static log::Logger quiet(log::Level::Error, [](std::string_view) {});
  return quiet;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself; on failure path_ is empty and the destructor
  // removes nothing.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Plain joining, unlike std::filesystem: an absolute rel such as /etc still lands below the
// directory.
std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

}  // namespace qor::testing
