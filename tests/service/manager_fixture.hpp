#pragma once
// A stack manager working in a temporary directory with a recording runner.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"
#include "service/manager.hpp"

namespace qor::service::testing {

using qor::testing::ModeOf;

using qor::testing::Failed;
using qor::testing::FakeClock;
using qor::testing::FakeRunner;
using qor::testing::Ok;
using qor::testing::TempDir;

// A manager working in a temporary directory with a recording runner.
struct Fixture {
  TempDir dir;
  FakeRunner runner;
  FakeClock clock;
  config::Config cfg = config::NewDefault();
  std::string etc = dir / "etc";
  std::string units = dir / "units";

  Manager Make() {
    base::MkdirAll(units, 0755);
    auto m = NewManager(cfg, ManagerOptions{etc, units, &runner, &clock});
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return std::move(*m);
  }
  std::string File(const std::string& stack) const { return etc + "/docker-compose-" + stack + ".yml"; }
  void Install(const std::string& stack) {
    ASSERT_TRUE(base::MkdirAll(etc, 0755));
    ASSERT_TRUE(base::WriteFile(File(stack), "services: {}\n", 0640));
  }
  std::string Compose(const std::string& stack, const std::string& tail) const {
    return "docker compose -f " + File(stack) + " -p qor-" + stack + " " + tail;
  }
  std::vector<std::string> ComposePrefix(const std::string& stack) const {
    return {"docker", "compose", "-f", File(stack), "-p", "qor-" + stack};
  }
};

inline std::vector<StackDefinition> Rows(std::initializer_list<const char*> names) {
  std::vector<StackDefinition> out;
  for (const char* n : names) out.push_back(*FindStack(n));
  return out;
}

}  // namespace qor::service::testing
