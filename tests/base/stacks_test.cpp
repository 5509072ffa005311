// The stack catalogue: its rows agree with each other, every word resolves
// to its own row and the derived names follow the rules.

#include "base/stacks.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/embedded.hpp"

namespace qor::base {
namespace {

std::vector<std::string> StackNames(const std::vector<const StackEntry*>& rows) {
  std::vector<std::string> out;
  for (const auto* e : rows) out.emplace_back(e->Stack);
  return out;
}

TEST(StackCatalogue, EveryWordResolvesToItsOwnRow) {
  const auto& cat = Stacks();
  ASSERT_EQ(cat.All().size(), 5u);
  std::set<std::string_view> words;
  for (const StackEntry& e : cat.All()) {
    SCOPED_TRACE(std::string(e.Stack));
    EXPECT_FALSE(e.DisplayName.empty());
    EXPECT_FALSE(e.UnitDescription.empty());
    EXPECT_FALSE(e.InstallLabel.empty());
    EXPECT_EQ(cat.Find(e.Stack), &e);
    EXPECT_EQ(cat.FindStackOrUnit(e.Stack), &e);
    EXPECT_EQ(cat.FindStackOrUnit(e.UnitName()), &e);
    EXPECT_EQ(cat.FindWord(e.Stack), &e);
    EXPECT_EQ(cat.FindWord(e.ServiceKey), &e);
    EXPECT_EQ(cat.DisplayName(e.Stack), e.DisplayName);
    // No word names two rows.
    std::set<std::string_view> own = {e.Stack, e.ServiceKey};
    for (std::string_view a : e.Aliases) {
      EXPECT_EQ(cat.FindWord(a), &e) << a;
      own.insert(a);
    }
    for (std::string_view w : own) EXPECT_TRUE(words.insert(w).second) << w;
  }
  EXPECT_EQ(words.count("all"), 0u);
  EXPECT_EQ(words.count("full"), 0u);
}

TEST(StackCatalogue, NamesDeriveFromTheStackName) {
  for (const StackEntry& e : Stacks().All()) {
    const std::string stack(e.Stack);
    SCOPED_TRACE(stack);
    EXPECT_EQ(e.UnitName(), "qor-" + stack);
    EXPECT_EQ(e.ComposeFileName(), "docker-compose-" + stack + ".yml");
    EXPECT_EQ(e.ComposeTemplateName(), stack + "-stack.yml.tmpl");
    // Every stack has its Compose template in the binary.
    EXPECT_TRUE(Embedded("compose/templates/" + e.ComposeTemplateName()).has_value());
  }
  EXPECT_EQ(UnitNameOf("x"), "qor-x");
  EXPECT_EQ(ComposeFileNameOf("x"), "docker-compose-x.yml");
}

TEST(StackCatalogue, OrdersAndFullInstall) {
  const auto& cat = Stacks();
  std::vector<const StackEntry*> all;
  for (const StackEntry& e : cat.All()) all.push_back(&e);
  EXPECT_EQ(StackNames(all), (std::vector<std::string>{"database", "s3", "manager", "worker", "alert-report"}));
  EXPECT_EQ(StackNames(cat.OperatorOrder()),
            (std::vector<std::string>{"manager", "worker", "alert-report", "database", "s3"}));
  EXPECT_EQ(cat.ServiceKeys(), (std::vector<std::string>{"manager", "worker-agent", "alert-report", "database", "s3"}));
  std::vector<const StackEntry*> full;
  for (const StackEntry& e : cat.All()) {
    if (e.PartOfFull) full.push_back(&e);
  }
  EXPECT_EQ(StackNames(full), (std::vector<std::string>{"manager", "worker", "alert-report"}));
}

TEST(StackCatalogue, LookupsAreExact) {
  const auto& cat = Stacks();
  for (std::string_view w : {"", "S3", "Manager", " manager", "qor-console", "console", "all"}) {
    SCOPED_TRACE(std::string(w));
    EXPECT_EQ(cat.FindWord(w), nullptr);
    EXPECT_EQ(cat.FindStackOrUnit(w), nullptr);
  }
  EXPECT_EQ(cat.FindWord("qor-s3"), nullptr);  // a unit name is no operator word
  EXPECT_EQ(cat.Find("qor-s3"), nullptr);      // nor a stack name
  EXPECT_EQ(cat.FindStackOrUnit("worker-agent"), nullptr);
  EXPECT_EQ(cat.FindWord("db")->Stack, "database");
  EXPECT_EQ(cat.FindWord("minio")->Stack, "s3");
  EXPECT_EQ(cat.FindWord("worker-agent")->Stack, "worker");
  EXPECT_EQ(cat.DisplayName("worker-agent"), "worker-agent");
  EXPECT_EQ(cat.DisplayName("console"), "console");
}

}  // namespace
}  // namespace qor::base
