// The install and check entries of the tree: their options reach the actions
// as typed, and the defaults hold when they are left out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/actions.hpp"
#include "cmd/root.hpp"
#include "fakes/context.hpp"

namespace qor::cmd {
namespace {

using qor::testing::FakeContext;

// What the stub actions received. Both stubs add to the same counter, so calls == 1 means that one
// action ran, once.
struct Seen {
  int calls = 0;
  Args args;
  InstallFlags install;
  bool json = false;
};

// Sends the line through the real command tree with stub actions. A refused line comes back as the
// error from Execute and the Seen is dropped; on success the caller gets the values the action was
// given.
Result<Seen> Parse(const std::vector<std::string>& line) {
  Seen seen;
  Actions actions;
  // Lets every command through, so the host running the tests plays no part in the result.
  actions.gate = [](Context&, const GateRequest&) -> Status { return {}; };
  actions.install = [&seen](Context&, const Args& a, const InstallFlags& f) -> Status {
    ++seen.calls;
    seen.args = a;
    seen.install = f;
    return {};
  };
  actions.check = [&seen](Context&, const Args& a, bool json) -> Status {
    ++seen.calls;
    seen.args = a;
    seen.json = json;
    return {};
  };
  FakeContext fc;
  auto st = Execute(fc.ctx, line, actions);
  if (!st) return Fail(st.error());
  return seen;
}

TEST(InstallOptions, ReachTheActionAsTyped) {
  struct Case {
    std::vector<std::string> line;
    Args args;
    bool yes;
    std::string env;
    bool skip_checks;
  };
  // Covers the long and short form of yes, the env value given both as a separate word and after
  // "=", and options placed before as well as after the component. For "install -y manager --env
  // backup" the action must see args {"manager"}, yes true and env "backup": the option's value
  // must not end up among the args.
  const std::vector<Case> cases = {
      {{"install"}, {}, false, "", false},
      {{"install", "full", "--yes"}, {"full"}, true, "", false},
      {{"install", "-y", "manager", "--env", "backup"}, {"manager"}, true, "backup", false},
      {{"install", "s3", "--yes", "--env=overwrite", "--skip-checks"}, {"s3"}, true, "overwrite", true},
      {{"install", "--skip-checks"}, {}, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.back());
    auto seen = Parse(c.line);
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    // If no action had run, the other fields would merely show the initial values of Seen, so the
    // count is checked before them.
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->args, c.args);
    EXPECT_EQ(seen->install.yes, c.yes);
    EXPECT_EQ(seen->install.env, c.env);
    EXPECT_EQ(seen->install.skip_checks, c.skip_checks);
  }
}

TEST(CheckOptions, ComponentAndJSON) {
  auto plain = Parse({"check"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->args.empty());
  EXPECT_FALSE(plain->json);
  auto json = Parse({"check", "worker-agent", "--json"});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->args, Args{"worker-agent"});
  EXPECT_TRUE(json->json);
  // The limit of one argument is enforced while the line is handled by Execute; the check stub
  // itself accepts any number of args.
  auto two = Parse({"check", "manager", "s3"});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "aceita no maximo 1 argumento, recebeu 2");
}

// Calls runInstall directly, without Execute or the gate, because the rule that env needs yes
// belongs to the action and not to the option parser.
TEST(InstallOptions, EnvWithoutYesIsRefusedByTheAction) {
  FakeContext fc;
  auto st = runInstall(fc.ctx, {"full"}, InstallFlags{.yes = false, .env = "overwrite", .skip_checks = false});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("--env so vale junto com --yes"), std::string::npos);
  EXPECT_TRUE(fc.term.Out().empty()) << "refused before anything is shown";
}

}  // namespace
}  // namespace qor::cmd
