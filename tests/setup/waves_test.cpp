// The waves an install brings its stacks up in.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stacks.hpp"
#include "setup/waves.hpp"

namespace qor::setup {
namespace {

std::vector<std::vector<std::string>> Names(const std::vector<Wave>& waves) {
  std::vector<std::vector<std::string>> out;
  for (const auto& w : waves) {
    out.emplace_back();
    for (const auto* e : w) out.back().emplace_back(e->Stack);
  }
  return out;
}

std::vector<const base::StackEntry*> Rows(const std::vector<std::string>& names) {
  std::vector<const base::StackEntry*> out;
  for (const auto& n : names) out.push_back(base::Stacks().Find(n));
  return out;
}

TEST(StartWaves, DataStacksThenTheManagerThenTheRestInCatalogueOrder) {
  using W = std::vector<std::vector<std::string>>;
  const struct {
    std::vector<std::string> given;
    W waves;
  } cases[] = {
      {{"manager", "worker", "alert-report", "database", "s3"},
       {{"database", "s3"}, {"manager"}, {"worker", "alert-report"}}},
      {{"alert-report", "s3", "worker", "manager", "database"},
       {{"database", "s3"}, {"manager"}, {"worker", "alert-report"}}},
      {{"alert-report", "manager"}, {{"manager"}, {"alert-report"}}},
      {{"worker", "worker"}, {{"worker"}}},
      {{"s3"}, {{"s3"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    EXPECT_EQ(Names(StartWaves(Rows(c.given))), c.waves);
  }
}

}  // namespace
}  // namespace qor::setup
