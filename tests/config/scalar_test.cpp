#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/reader.hpp"

namespace qor::config {
namespace {

// Every awkward text, written into a text field and read back, stays itself.
TEST(FormatScalar, RoundTripsAwkwardTextsThroughTheReader) {
  const std::vector<std::string> values = {
      "yes", "No", "ON", "off", "y", "n", "true", "False", "null", "Null", "~", "", "1.0", "0x10", "0o17",
      "1e3", "-1", "+5", ".inf", "-.Inf", ".nan", "1_000", "12:30", "2024-01-02", "a: b", "a:b", " lead",
      "trail ", "#x", "a #b", "a#b", "@x", "`x", "!x", "&x", "*x", "|x", ">x", "%x", "'x", "\"x", "- x", "-x",
      "? x", ":x", "x:", "[a]", "{a}", ",x", "multi\nline", "tab\there", "cr\rx", "back\\slash", "quote\"in",
      "ctrl\x01x", "...", "---", "<<", "=", "caf\xc3\xa9", "sep\xe2\x80\xa8x", "\xef\xbb\xbfbom", "plain-text",
      "https://vulndb.qorvane.io", "p@ss w0rd!"};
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
       }) {
    EXPECT_EQ(FormatScalar(c.in), c.out) << c.in;
  }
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
