/*
 * Checks the generator from the outside: a configuration goes into NewGenerator, GenerateStack
 * returns the text or an error, and the text is searched directly or read back with yaml-cpp. The
 * quoting helpers are tested on their own by a round trip, so a failure there points at the
 * quoting and not at a template. The generator follows later changes to the record it was given,
 * so that record has to outlive it.
 */
#include "compose/generator.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "compose/quoting.hpp"
#include "fixtures.hpp"

namespace qor::compose {
namespace {

TEST(Naming, FilesProjectsAndRenderOrder) {
  EXPECT_EQ(ComposeFilePath("/opt/qor/etc", "manager"), "/opt/qor/etc/docker-compose-manager.yml");
  EXPECT_EQ(ComposeFilePath("/tmp/x", "alert-report"), "/tmp/x/docker-compose-alert-report.yml");
  EXPECT_EQ(ProjectName("alert-report"), "qor-alert-report");
  EXPECT_EQ(testing::StackNames(), (std::vector<std::string>{"manager", "worker", "alert-report", "database", "s3"}));
}

TEST(Generator, UnknownStackFailsWithTheTemplateName) {
  auto cfg = testing::DefaultFixture();
  auto gen = NewGenerator(cfg);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  auto text = gen->GenerateStack("console");
  ASSERT_FALSE(text.has_value());
  // The prefix is fixed and the reason after it is left open; the template name is the stack name
  // plus "-stack.yml.tmpl".
  EXPECT_TRUE(text.error().message().starts_with("renderizando template console-stack.yml.tmpl: "))
      << text.error().message();
  ASSERT_NE(text.error().cause(), nullptr);
  // Names are taken exactly: no case folding, no unit names.
  EXPECT_FALSE(gen->GenerateStack("Manager").has_value());
  EXPECT_FALSE(gen->GenerateStack("qor-manager").has_value());
  EXPECT_FALSE(gen->GenerateStack("").has_value());
}

TEST(Generator, RendersTheRecordAsItIsAtRenderTime) {
  auto cfg = testing::DefaultFixture();
  auto gen = NewGenerator(cfg);
  ASSERT_TRUE(gen.has_value());
  auto before = gen->GenerateStack("worker");
  ASSERT_TRUE(before.has_value());
  EXPECT_NE(before->find("MANAGER_UUID_SERVER=4f1c2a9e-0b7d-4e36-9a51-7c3d2e8f6b10\n"), std::string::npos);
  // The change is made after NewGenerator and no new generator is built. The second render must
  // show it, which holds only while the generator refers to the caller's record and does not keep
  // a copy.
  cfg.Worker.ConsoleUUIDServer = "0d9c8b7a-1111-2222-3333-444455556666";
  auto after = gen->GenerateStack("worker");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->find("MANAGER_UUID_SERVER=0d9c8b7a-1111-2222-3333-444455556666\n"), std::string::npos);
}

TEST(Generator, RenderingTwiceGivesTheSameText) {
  auto cfg = testing::HostileFixture();
  auto gen = NewGenerator(cfg);
  ASSERT_TRUE(gen.has_value());
  for (const auto& stack : testing::StackNames()) {
    // The hostile record sends awkward text through each stack, so state left over from one render
    // would show up in the next.
    EXPECT_EQ(gen->GenerateStack(stack).value(), gen->GenerateStack(stack).value()) << stack;
  }
}

TEST(Generator, EmptyValuesStayEmptyStrings) {
  auto cfg = testing::DefaultFixture();
  cfg.Services.ManagerDB.Password = "";
  cfg.Services.ManagerRedis.Password = "";
  auto text = NewGenerator(cfg).value().GenerateStack("manager").value();
  const auto doc = YAML::Load(text);
  // Environment entries are checked by position: DB_PASS is the eighth of manager-api. Adding or
  // moving a variable in the template ahead of it means changing these indexes, here and in the
  // next test.
  EXPECT_EQ(doc["services"]["manager-api"]["environment"][7].as<std::string>(), "DB_PASS=");
  EXPECT_EQ(doc["services"]["manager-redis"]["environment"][0].as<std::string>(), "REDISCLI_AUTH=");
}

TEST(Generator, TemplateSyntaxInValuesIsJustText) {
  auto cfg = testing::DefaultFixture();
  // The value names a real field, so a second expansion pass would put the database password in
  // place of the braces.
  cfg.Crypt.Key = "{{Config.Services.ManagerDB.Password}}";
  // A section tag and a delimiter change: if either were parsed as template syntax, the text after
  // it would render differently.
  cfg.Services.ManagerDB.Password = "{{#item}}x{{/item}}{{=<% %>=}}";
  auto text = NewGenerator(cfg).value().GenerateStack("manager").value();
  const auto env = YAML::Load(text)["services"]["manager-api"]["environment"];
  EXPECT_EQ(env[11].as<std::string>(), "CRYPT_KEY={{Config.Services.ManagerDB.Password}}");
  EXPECT_EQ(env[7].as<std::string>(), "DB_PASS={{#item}}x{{/item}}{{=<% %>=}}");
}

// Every value the quoting gives must read back, through a YAML reader, as the
// very text that went in; plain only where that holds.
TEST(Quoting, ScalarsReadBackUnchanged) {
  // plain says whether YAMLScalar returns the input as it is or has to quote it.
  struct Case {
    std::string in;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"DB_PASS=Pg5ecret", true},
      {"https://qor.example.com", true},
      {"registry.qorvane.io/qorvane/manager-api:2.0", true},
      {"abc", true},
      {"8f3k9Zq", true},
      {"", false},
      {"yes", false},
      {"No", false},
      {"on", false},
      {"NULL", false},
      {"123", false},
      {"2.0", false},
      {"1e3", false},
      {"0x1F", false},
      {"2001-12-14", false},
      {"1:20", false},
      {"a: b", false},
      {"a #b", false},
      {"trailing:", false},
      {"-dash", false},
      {"'q'", false},
      {"\"dq\"", false},
      {"back\\slash", true},
      {"{br}", false},
      {"[sq]", false},
      {"a,b", true},
      {" lead", false},
      {"trail ", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"bell\x07", false},
      {"ação", true},
      {"line\xE2\x80\xA8sep", false},
      {"*alias", false},
      {"&anchor", false},
      {"!tag", false},
      {"|", false},
      {">", false},
      {"%dir", false},
      {"@at", false},
      {"`tick", false},
      {"?", false},
      {"~", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string block = YAMLScalar(c.in);
    EXPECT_EQ(block == c.in, c.plain) << block;
    // The same scalar is tried as a mapping value and as a list item, the two block positions.
    const auto node = YAML::Load("v: " + block + "\nl:\n  - " + block + "\n");
    EXPECT_EQ(node["v"].as<std::string>(), c.in);
    EXPECT_EQ(node["l"][0].as<std::string>(), c.in);
    // yaml-cpp gives an untagged quoted scalar the tag "!" and a plain one "?", so this tells
    // whether the reader saw quotes.
    EXPECT_EQ(node["v"].Tag() == "!", !c.plain) << "plain text must stay untagged";
    // Inside brackets a comma ends a plain scalar: "a,b" may stay plain in a block but would
    // become two items here. The trailing x shows that the quoted item closes where it should.
    const auto flow = YAML::Load("f: [" + YAMLDoubleQuoted(c.in) + ", x]");
    EXPECT_EQ(flow["f"][0].as<std::string>(), c.in);
  }
}

TEST(Quoting, InterpolationAndShellWords) {
  // Each dollar is doubled by itself, so the existing pair becomes four and Compose reads it back
  // as two.
  EXPECT_EQ(EscapeInterpolation("a$b$$c${d}"), "a$$b$$$$c$${d}");
  EXPECT_EQ(EscapeInterpolation("plain"), "plain");
  EXPECT_EQ(ShellWord("qor_worker"), "qor_worker");
  EXPECT_EQ(ShellWord("a b"), "'a b'");
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // is added and the quoting is opened again.
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  // Without the quotes an empty word would vanish from the command line and shift the arguments
  // after it.
  EXPECT_EQ(ShellWord(""), "''");
  EXPECT_EQ(ShellWord("$HOME"), "'$HOME'");
}

}  // namespace
}  // namespace qor::compose
