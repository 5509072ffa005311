// The stack catalogue: its rows agree with each other, every word resolves
// to its own row and the derived names follow the rules.

#include "base/stacks.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/embedded.hpp"
#include "base/strings.hpp"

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

// Stack or unit names in the order given; every row for none; others skipped.
TEST(StackCatalogue, ResolveKeepsOrderAndSkipsUnknownNames) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {"database", "s3", "manager", "worker", "alert-report"}},
      {{"manager", "console"}, {"manager"}},
      {{"console", "Manager", "worker-agent", "QOR-MANAGER"}, {}},
      {{"qor-worker", "s3", "s3"}, {"worker", "s3", "s3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StackNames(Stacks().Resolve(c.names)), c.want);
  }
}

// What each row says of its containers agrees with itself and with its
// Compose template: every container it names is declared there, the data
// services and encryption readers are among its containers, a standalone
// stack and the balancer are where the rest of the program expects them.
TEST(StackCatalogue, RowsAgreeWithTheirTemplates) {
  std::set<std::string_view> containers;
  int balancers = 0, tenantHosts = 0;
  for (const StackEntry& e : Stacks().All()) {
    SCOPED_TRACE(std::string(e.Stack));
    const auto tmpl = Embedded("compose/templates/" + e.ComposeTemplateName());
    ASSERT_TRUE(tmpl.has_value());
    const std::string text(*tmpl);
    EXPECT_FALSE(e.Containers.empty());
    for (std::string_view c : e.Containers) {
      EXPECT_NE(text.find("container_name: " + std::string(c) + "\n"), std::string::npos) << c;
      EXPECT_TRUE(containers.insert(c).second) << c << " in two rows";
    }
    auto mine = [&e](std::string_view c) {
      return std::find(e.Containers.begin(), e.Containers.end(), c) != e.Containers.end();
    };
    // ...and every container of the template is listed, one-shot init jobs aside.
    for (const auto& line : SplitLines(text)) {
      const auto at = line.find("container_name: ");
      if (at == std::string::npos) continue;
      const std::string name = line.substr(at + 16);
      if (!name.ends_with("-init")) {
        EXPECT_TRUE(mine(name)) << name;
      }
    }
    for (const auto& d : e.Data) {
      EXPECT_TRUE(mine(d.Container)) << d.Container;
      EXPECT_EQ(d.BackupName.empty(), d.Kind == DataKind::Redis) << d.Container;
    }
    for (std::string_view c : e.CryptKeyReaders) EXPECT_TRUE(mine(c)) << c;
    EXPECT_EQ(e.ReadsKey("crypt.key"), !e.CryptKeyReaders.empty());
    if (!e.Balancer.empty()) {
      ++balancers;
      EXPECT_TRUE(mine(e.Balancer));
    }
    if (e.HostsTenants) {
      ++tenantHosts;
      EXPECT_TRUE(e.NeedsTenant);
    }
    // A standalone stack serves others: no tenant, not in the full install.
    if (e.Standalone) {
      EXPECT_FALSE(e.NeedsTenant);
      EXPECT_FALSE(e.PartOfFull);
    }
    EXPECT_EQ(e.ReadsKey("tenant.slug"), e.NeedsTenant);
    EXPECT_GT(e.MemoryBytes, 0u);
    EXPECT_GT(e.Cores, 0u);
    EXPECT_GT(e.HealthWait.count(), 0);
    // No variable twice in one .env.
    std::set<std::string_view> vars;
    for (const auto& v : e.Env) EXPECT_TRUE(vars.insert(v.Name).second) << v.Name;
  }
  EXPECT_EQ(balancers, 1);
  EXPECT_EQ(tenantHosts, 1);
}

}  // namespace
}  // namespace qor::base
