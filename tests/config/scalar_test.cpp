#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/reader.hpp"

namespace qor::config {
namespace {

// Every awkward text, written into a text field and read back, stays itself.
TEST(FormatScalar, RoundTripsAwkwardTextsThroughTheReader) {
  const std::vector<std::string> values = {"yes",
                                           "No",
                                           "ON",
                                           "off",
                                           "y",
                                           "n",
                                           "true",
                                           "False",
                                           "null",
                                           "Null",
                                           "~",
                                           "",
                                           "1.0",
                                           "0x10",
                                           "0o17",
                                           "1e3",
                                           "-1",
                                           "+5",
                                           ".inf",
                                           "-.Inf",
                                           ".nan",
                                           "1_000",
                                           "12:30",
                                           "2024-01-02",
                                           "a: b",
                                           "a:b",
                                           " lead",
                                           "trail ",
                                           "#x",
                                           "a #b",
                                           "a#b",
                                           "@x",
                                           "`x",
                                           "!x",
                                           "&x",
                                           "*x",
                                           "|x",
                                           ">x",
                                           "%x",
                                           "'x",
                                           "\"x",
                                           "- x",
                                           "-x",
                                           "? x",
                                           ":x",
                                           "x:",
                                           "[a]",
                                           "{a}",
                                           ",x",
                                           "multi\nline",
                                           "tab\there",
                                           "cr\rx",
                                           "back\\slash",
                                           "quote\"in",
                                           "ctrl\x01x",
                                           "...",
                                           "---",
                                           "<<",
                                           "=",
                                           "caf\xc3\xa9",
                                           "sep\xe2\x80\xa8x",
                                           "\xef\xbb\xbf"
                                           "bom",
                                           "plain-text",
                                           "https://vulndb.qorvane.io",
                                           "p@ss w0rd!",
                                           "0123abc",
                                           "0123",
                                           "0129",
                                           "9acme",
                                           "2.0-rc1",
                                           "a,b",
                                           "nul\x7f",
                                           "bad\xff\xfe",
                                           std::string("nul\0x", 5)};
  for (const auto& v : values) {
    Config c;
    c.Crypt.Key = v;
    c.Services.ManagerDB.Password = v;
    auto text = Marshal(c);
    ASSERT_TRUE(text);
    auto back = ParseYAML(*text);
    ASSERT_TRUE(back) << "value " << v << ": " << back.error().message() << "\n" << *text;
    EXPECT_EQ(back->Crypt.Key, v) << *text;
    EXPECT_EQ(back->Services.ManagerDB.Password, v) << *text;
  }
}

TEST(FormatScalar, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"stable", "stable"},
           {"manager-db", "manager-db"},
           {"http://manager-minio:9000", "http://manager-minio:9000"},
           {"s3rootuser", "s3rootuser"},
           {"a b", "a b"},
           {"1.0", "\"1.0\""},
           {"", "\"\""},
           {"yes", "\"yes\""},
           {"0x10", "\"0x10\""},
           {"~", "\"~\""},
           {"a: b", "\"a: b\""},
           {" lead", "\" lead\""},
           {"#x", "\"#x\""},
           {"@x", "\"@x\""},
           {"null", "\"null\""},
           {"two\nlines", "\"two\\nlines\""},
           {"say \"hi\"", "say \"hi\""},
           {"\"hi\"", "\"\\\"hi\\\"\""},
           // A leading digit alone does not make a number.
           {"0123abc", "0123abc"},
           {"9acme", "9acme"},
           {"2.0-rc1", "2.0-rc1"},
           {"0123", "\"0123\""},
           {"12:30", "\"12:30\""},
           {"2024-01-02", "\"2024-01-02\""},
           // Bytes that are not UTF-8 are kept: the reader gives them back.
           {"bad\xff", "\"bad\xff\""},
       }) {
    EXPECT_EQ(FormatScalar(c.in), c.out) << c.in;
  }
}

// A file whose texts are already in the written form is written back byte
// for byte: saving one changed value rewrites no other line.
TEST(FormatScalar, RewritingAFileChangesNoUntouchedLine) {
  Config c;
  c.Crypt.Key = "0123abc";
  c.Tenant.Slug = "9acme";
  c.Platform.ImageTag = "2.0-rc1";
  c.Services.ManagerDB.Password = "a,b c";
  c.Tenant.AdminUser = "admin";
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  for (const char* line :
       {"    key: 0123abc\n", "    slug: 9acme\n", "    image_tag: 2.0-rc1\n", "        password: a,b c\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line << *text;
  }
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  back->Tenant.AdminUser = "root";
  auto again = Marshal(*back);
  ASSERT_TRUE(again);
  std::string expected = *text;
  const std::string before = "    admin_user: admin\n";
  expected.replace(expected.find(before), before.size(), "    admin_user: root\n");
  EXPECT_EQ(*again, expected);
}

TEST(FormatScalar, IntegersAreWrittenPlain) {
  Config c;
  c.Manager.Threads = -3;
  c.Services.AlertRedis.Port = 65535;
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("    threads: -3\n"), std::string::npos);
  EXPECT_NE(text->find("        port: 65535\n"), std::string::npos);
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace qor::config
