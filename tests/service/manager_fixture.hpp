#pragma once
// A stack manager working in a temporary directory with a recording runner.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "service/manager.hpp"

namespace qor::service::testing {

using qor::testing::ModeOf;

using qor::testing::Failed;
using qor::testing::FakeClock;
using qor::testing::FakeRunner;
using qor::testing::Ok;
using qor::testing::TempDir;

using Argv = qor::testing::Argv;
using Argvs = std::vector<Argv>;

// A manager working in a temporary directory with a strict recording runner:
// every command a test lets run must be expected.
struct Fixture {
  TempDir dir;
  FakeRunner runner{FakeRunner::Mode::Strict};
  FakeClock clock;
  qor::testing::LogRecorder logs;
  config::Config cfg = config::NewDefault();
  std::string etc = dir / "etc";

  Manager Make() {
    auto m = NewManager(cfg, ManagerOptions{runner, clock, logs.logger, etc});
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return std::move(*m);
  }
  std::string File(const std::string& stack) const { return etc + "/docker-compose-" + stack + ".yml"; }
  void Install(const std::string& stack) {
    ASSERT_TRUE(base::MkdirAll(etc, 0755));
    ASSERT_TRUE(base::WriteFile(File(stack), "services: {}\n", 0640));
  }
  Argv ComposePrefix(const std::string& stack) const {
    return {"docker", "compose", "-f", File(stack), "-p", "qor-" + stack};
  }
  // The compose argument vector of `stack` followed by `tail`'s blank-separated words.
  Argv Compose(const std::string& stack, const std::string& tail) const {
    Argv argv = ComposePrefix(stack);
    for (auto& w : base::Split(tail, ' ')) argv.push_back(w);
    return argv;
  }
};

inline std::vector<const base::StackEntry*> Rows(std::initializer_list<const char*> names) {
  std::vector<const base::StackEntry*> out;
  for (const char* n : names) out.push_back(base::Stacks().Find(n));
  return out;
}

}  // namespace qor::service::testing
