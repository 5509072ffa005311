#include "base/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

struct Case {
  std::string in;
  bool plain;
};

// Texts that every reader takes back as themselves when written plain, and
// texts some reader would take as something else (or not at all).
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Plain: words, URLs, images, and texts that merely start with a digit.
      {"stable", true},
      {"DB_PASS=Pg5ecret", true},
      {"https://qor.example.com:8443/x?y=1&z", true},
      {"registry.qorvane.io/qorvane/manager-api:2.0", true},
      {"0123abc", true},
      {"9acme", true},
      {"2.0-rc1", true},
      {"1-2", true},
      {"2024-01-02x", true},
      {"12:30:ab", true},
      {"1e", true},
      {"0x", true},
      {"a b", true},
      {"a,b", true},
      {"a[b]{c}", true},
      {"back\\slash", true},
      {"say \"hi\"", true},
      {"it's", true},
      {"a#b", true},
      {"a:b", true},
      {".env", true},
      {"~user", true},
      {"yes!", true},
      {"nullable", true},
      {"a\xc3\xa7\xc3\xa3o", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
      // Quoted: null and booleans of YAML 1.1 and 1.2, any case.
      {"", false},
      {"~", false},
      {"null", false},
      {"NULL", false},
      {"True", false},
      {"fALSE", false},
      {"yes", false},
      {"No", false},
      {"ON", false},
      {"off", false},
      {"y", false},
      {"N", false},
      // Numbers of any reader.
      {"0", false},
      {"0123", false},
      {"0129", false},
      {"123", false},
      {"+5", false},
      {"1_000", false},
      {"0x1F", false},
      {"0X1f", false},
      {"0o17", false},
      {"0b101", false},
      {"0_x1f", false},
      {"1.0", false},
      {"1.", false},
      {".5", false},
      {"1.2.3", false},
      {"1e3", false},
      {"6.8523015e+5", false},
      {".inf", false},
      {"-.Inf", false},
      {".NaN", false},
      {"12:30", false},
      {"190:20:30.15", false},
      {"8080:80", false},
      {"2001-12-14", false},
      {"2001-1-2", false},
      {"2001-12-14t21:59:43.10-05:00", false},
      {"2001-12-14 21:59:43.10 -5", false},
      // Structure: indicators, comments, mapping keys, blanks.
      {"<<", false},
      {"=", false},
      {"a: b", false},
      {"a #b", false},
      {"trailing:", false},
      {" lead", false},
      {"trail ", false},
      {"-dash", false},
      {"- x", false},
      {"---", false},
      {"...", false},
      {"?", false},
      {":x", false},
      {",x", false},
      {"[sq]", false},
      {"{br}", false},
      {"#c", false},
      {"&anchor", false},
      {"*alias", false},
      {"!tag", false},
      {"|", false},
      {">", false},
      {"'q'", false},
      {"\"dq\"", false},
      {"%dir", false},
      {"@at", false},
      {"`tick", false},
      // Characters a plain scalar cannot carry.
      {"tab\there", false},
      {"line\nbreak", false},
      {"cr\rx", false},
      {"bell\x07", false},
      {"del\x7f", false},
      {"c1\xc2\x80", false},
      {"nel\xc2\x85x", false},
      {"ls\xe2\x80\xa8x", false},
      {"ps\xe2\x80\xa9x", false},
      {"\xef\xbb\xbf"
       "bom",
       false},
      {"nonchar\xef\xbf\xbe", false},
  };
  return cases;
}

TEST(YAMLScalar, PlainOnlyWhereEveryReaderAgrees) {
  for (const auto& c : Cases()) {
    EXPECT_EQ(YAMLPlainSafe(c.in), c.plain) << '"' << c.in << '"';
    EXPECT_EQ(YAMLScalar(c.in) == c.in, c.plain) << YAMLScalar(c.in);
  }
}

// PyYAML (YAML 1.1, the reader of docker-compose 1.x) loads every written
// scalar, in a mapping, a block list and a flow list, as the very text.
TEST(YAMLScalar, PyYAMLReadsEveryScalarBackUnchanged) {
  qor::testing::TempDir d;
  std::string doc = "map:\n";
  for (size_t i = 0; i < Cases().size(); ++i)
    doc += "  k" + std::to_string(i) + ": " + YAMLScalar(Cases()[i].in) + "\n";
  doc += "block:\n";
  for (const auto& c : Cases()) doc += "  - " + YAMLScalar(c.in) + "\n";
  doc += "flow: [";
  for (size_t i = 0; i < Cases().size(); ++i) doc += (i ? ", " : "") + YAMLDoubleQuoted(Cases()[i].in);
  doc += "]\n";
  ASSERT_TRUE(WriteFile(d / "doc.yml", doc, 0644));

  const std::string script =
      "import json, sys, yaml\n"
      "d = yaml.safe_load(open(sys.argv[1], encoding='utf-8'))\n"
      "m = [d['map']['k%d' % i] for i in range(len(d['block']))]\n"
      "out = {'map': m, 'block': d['block'], 'flow': d['flow']}\n"
      "bad = [repr(v) for l in out.values() for v in l if not isinstance(v, str)]\n"
      "print(json.dumps({'bad': bad, **out}))\n";
  auto res = RealProcessRunner().Run(Command::Collect({"python3", "-c", script, d / "doc.yml"}));
  ASSERT_TRUE(res.ok()) << res.err << "\n" << doc;
  const auto j = nlohmann::json::parse(res.out);
  EXPECT_TRUE(j["bad"].empty()) << j["bad"].dump();
  for (const char* form : {"map", "block", "flow"}) {
    ASSERT_EQ(j[form].size(), Cases().size()) << form;
    for (size_t i = 0; i < Cases().size(); ++i) {
      if (!j[form][i].is_string()) continue;  // reported above
      EXPECT_EQ(j[form][i].get<std::string>(), Cases()[i].in) << form << ": " << YAMLScalar(Cases()[i].in);
    }
  }
}

TEST(YAMLDoubleQuoted, EscapesWhatAQuotedScalarCannotCarry) {
  struct Escape {
    std::string in, out;
  };
  for (const auto& c : std::vector<Escape>{
           {"plain", "\"plain\""},
           {"q\"b\\", "\"q\\\"b\\\\\""},
           {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
           {std::string("nul\0x", 5), "\"nul\\x00x\""},
           {"\x1b\x7f\xc2\x80", "\"\\x1B\\x7F\\x80\""},
           {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "\"\\N\\L\\P\""},
           {"\xef\xbb\xbf\xef\xbf\xbe", "\"\\uFEFF\\uFFFE\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"bad\xff", "\"bad\\xFF\""},
       }) {
    EXPECT_EQ(YAMLDoubleQuoted(c.in), c.out);
  }
  // For yaml-cpp, which keeps raw bytes, bytes that are not UTF-8 stay.
  EXPECT_EQ(YAMLDoubleQuoted("bad\xff\xc3", InvalidUTF8::Keep), "\"bad\xff\xc3\"");
  EXPECT_EQ(YAMLScalar("bad\xff", InvalidUTF8::Keep), "\"bad\xff\"");
}

}  // namespace
}  // namespace qor::base
