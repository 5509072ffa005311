// The stack rows the manager works on, read from the catalogue.

#include "service/registry.hpp"

#include <gtest/gtest.h>

#include "base/stacks.hpp"

namespace qor::service {
namespace {

using Names = std::vector<std::string>;

Names StacksOf(const std::vector<StackDefinition>& defs) {
  Names n;
  for (const auto& d : defs) n.push_back(d.Stack);
  return n;
}

TEST(Registry, RowsFollowTheCatalogue) {
  const auto rows = AllStacks();
  const auto entries = base::Stacks().All();
  ASSERT_EQ(rows.size(), entries.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Stack, entries[i].Stack);
    // The unit name equals the Compose project name, as with manager and qor-manager, so one name
    // serves both systemd and the engine.
    EXPECT_EQ(rows[i].UnitName, compose::ProjectName(rows[i].Stack));
    EXPECT_EQ(rows[i].Description, entries[i].UnitDescription);
    // Looking up a row by its unit name must lead back to the same row.
    EXPECT_EQ(FindStack(rows[i].UnitName), rows[i]);
  }
  // A service inside a stack is not a name for the stack, and the next lookup shows that case
  // matters.
  EXPECT_EQ(FindStack("worker-agent"), std::nullopt);
  EXPECT_EQ(FindStack("QOR-MANAGER"), std::nullopt);
}

TEST(Registry, ResolveStacksKeepsOrderAndSkipsUnknownNames) {
  struct Case {
    Names names;
    Names want;
  };
  // An empty list gives the whole catalogue, but a list of unknown names gives nothing. A repeated
  // name stays repeated, so "s3" twice yields two rows.
  const std::vector<Case> cases = {
      {{}, {"database", "s3", "manager", "worker", "alert-report"}},
      {{"manager", "console"}, {"manager"}},
      {{"console", "Manager", "worker-agent"}, {}},
      {{"qor-worker", "s3", "s3"}, {"worker", "s3", "s3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StacksOf(ResolveStacks(c.names)), c.want);
  }
}

}  // namespace
}  // namespace qor::service
