#include "service/registry.hpp"

#include <gtest/gtest.h>

namespace qor::service {
namespace {

TEST(Registry, CatalogueInOrderWithUnitNamesAndDescriptions) {
  const std::vector<StackDefinition> want = {
      {"database", "qor-database", "QOR Database (PostgreSQL)"},
      {"s3", "qor-s3", "QOR Object Storage (MinIO/S3)"},
      {"manager", "qor-manager", "QOR Manager Stack (Balancer + Frontend + API + Task)"},
      {"worker", "qor-worker", "QOR Worker Stack (Agent + DB + Redis)"},
      {"alert-report", "qor-alert-report", "QOR Alert-Report Stack"},
  };
  EXPECT_EQ(AllStacks(), want);
  for (const auto& def : AllStacks()) EXPECT_EQ(def.UnitName, compose::ProjectName(def.Stack));
}

TEST(Registry, CallersGetTheirOwnCopy) {
  auto first = AllStacks();
  first[0].Stack = "changed";
  first.pop_back();
  EXPECT_EQ(AllStacks().size(), 5u);
  EXPECT_EQ(AllStacks()[0].Stack, "database");
}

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
