#include "service/registry.hpp"

#include <gtest/gtest.h>

namespace qor::service {
namespace {

TEST(Registry, FindStackByStackOrUnitNameExactly) {
  struct Case {
    std::string name;
    std::optional<std::string> stack;
  };
  const std::vector<Case> cases = {
      {"s3", "s3"},
      {"qor-s3", "s3"},
      {"manager", "manager"},
      {"qor-manager", "manager"},
      {"alert-report", "alert-report"},
      {"qor-alert-report", "alert-report"},
      {"S3", std::nullopt},
      {"QOR-MANAGER", std::nullopt},
      {" manager", std::nullopt},
      {"worker-agent", std::nullopt},
      {"db", std::nullopt},
      {"console", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = FindStack(c.name);
    ASSERT_EQ(def.has_value(), c.stack.has_value());
    if (def) EXPECT_EQ(def->Stack, *c.stack);
  }
  EXPECT_EQ(FindStack("qor-s3"), FindStack("s3"));
}

}  // namespace
}  // namespace qor::service
