// The shell quoting rule against a real POSIX shell: whatever the text, the
// shell hands the program exactly that text as one argument, and nothing in
// it is run or expanded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

// What `sh -c` receives as the arguments after `line`, one per line, each
// framed as <...> so that empty and blank words show.
std::string ArgsSeenBySh(const std::string& line) {
  Command c = Command::Collect({"sh", "-c", "for a in " + line + "; do printf '<%s>\\n' \"$a\"; done"});
  auto res = RealProcessRunner().Run(c);
  EXPECT_TRUE(res.ok()) << line << "\n" << res.err;
  return res.out;
}

TEST(ShellQuote, RealShellTakesEveryAwkwardTextLiterally) {
  qor::testing::TempDir dir;
  const std::string marker = dir / "ran";
  const std::vector<std::string> texts = {
      "",
      " ",
      "plain",
      "two words",
      "it's",
      "''",
      "\"double\"",
      "back\\slash\\",
      "$HOME ${PATH} $(touch " + marker + ") `touch " + marker + "`",
      "line1\nline2\n",
      "tab\there",
      "; touch " + marker + " #",
      "* ? [a-z] ~ ! & | < > ( ) { }",
      "-n",
      "caf\xc3\xa9",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(ArgsSeenBySh(ShellQuote(t)), "<" + t + ">\n") << ShellQuote(t);
    EXPECT_EQ(ArgsSeenBySh(ShellWord(t)), "<" + t + ">\n") << ShellWord(t);
  }
  EXPECT_FALSE(PathExists(marker)) << "a quoted text was run by the shell";
}

// Several words joined with blanks stay apart, each whole.
TEST(ShellQuote, JoinedWordsStayApart) {
  EXPECT_EQ(ArgsSeenBySh(ShellQuote("a b") + " " + ShellWord("") + " " + ShellWord("c'd")), "<a b>\n<>\n<c'd>\n");
}

TEST(ShellQuote, ShellWordLeavesHarmlessWordsBare) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"qor_worker", "qor_worker"},
      {"/opt/qor/etc/qor.yml", "/opt/qor/etc/qor.yml"},
      {"user@host:5432,x+y%z", "user@host:5432,x+y%z"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"it's", "'it'\\''s'"},
      {"~root", "'~root'"},
      {"a=b", "'a=b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.in), c.out) << c.in;
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
}

}  // namespace
}  // namespace qor::base
