/*
 * Drives the prompts through a fake terminal: each test feeds its keys or lines first, calls a
 * prompt, then checks the answer and the text drawn. The terminal is built either as a real one,
 * where prompts use raw mode and Enter is "\r", or as piped input, where they read lines ended by
 * "\n". One fixture serves each kind and checks the use of raw mode when a test ends. Tests of the
 * drawing split the output at the clear-to-end code, which separates one redraw from the next.
 */
#include "ui/prompt.hpp"

#include <gtest/gtest.h>

#include "fakes/fakes.hpp"

namespace qor::ui {
namespace {

using qor::testing::FakeTerminal;

// The byte sequences a terminal sends for the up and down arrow keys.
constexpr const char* kUp = "\033[A";
constexpr const char* kDown = "\033[B";

// The text drawn since the last full clear of the answer region.
std::string LastFrame(const std::string& out) {
  // The clear code is three bytes long (escape, bracket, J), hence the + 3 below. Output without
  // one is returned whole.
  auto pos = out.rfind("\033[J");
  return pos == std::string::npos ? out : out.substr(pos + 3);
}

// Validator shared by the raw and piped tests. An empty answer passes, since it holds no digit.
Status NoDigits(const std::string& s) {
  if (s.find_first_of("0123456789") != std::string::npos) return Fail(Error("sem digitos, por favor"));
  return {};
}

class RawPrompt : public ::testing::Test {
 protected:
  FakeTerminal term{true};
  // Runs after each test of this fixture but looks only at its own terminal; a test that builds
  // another one has to check the depth itself.
  void TearDown() override { EXPECT_EQ(term.raw_depth, 0) << "terminal mode not restored"; }
};

TEST_F(RawPrompt, EnterAtOnceGivesDefault) {
  term.Feed("\r");
  auto r = PromptString(term, "Tag", "stable");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "stable");
  // One prompt enters raw mode once, however many keys it reads.
  EXPECT_EQ(term.raw_entered, 1);
  EXPECT_NE(term.Out().find("Tag"), std::string::npos);
  EXPECT_NE(term.Out().find("[stable]"), std::string::npos);
}

// The first key replaces the default instead of adding to it: the answer is "v2", not "stablev2".
TEST_F(RawPrompt, TypingStartsAFreshAnswer) {
  term.Feed("v2\r");
  auto r = PromptString(term, "Tag", "stable");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "v2");
}

// The key strings are split after hex escapes because such an escape takes in every hex digit that
// follows: "\x7f" joined to "c" would be read as one escape.
TEST_F(RawPrompt, EditingKeys) {
  // Backspace removes a whole UTF-8 character; arrows and Ctrl-U do not leak
  // escape bytes into the answer.
  term.Feed(
      "xx\x15"
      "ab\xC3\xA9\x7f"
      "c\033[D\033[3~d\r");
  auto r = PromptString(term, "Nome", "");
  ASSERT_TRUE(r);
  // Ctrl-U drops "xx", and one backspace takes both bytes of the accented letter, leaving "ab".
  // Left and Delete are swallowed without effect; had they moved and erased, the answer would be
  // "abd".
  EXPECT_EQ(*r, "abcd");
}

TEST_F(RawPrompt, LiveValidationMarksAndKeepsPromptOpen) {
  term.Feed("a1");
  term.Feed("\r");  // invalid: message shown, prompt stays open
  term.Feed(
      "\x7f"
      "b\r");  // fixed
  auto r = PromptString(term, "Nome", "", NoDigits);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ab");
  std::string out = term.Out();
  EXPECT_NE(out.find("sem digitos, por favor"), std::string::npos);
  EXPECT_NE(out.find("\033[31m✗\033[0m a1"), std::string::npos) << "invalid line not marked";
  // The valid mark comes from the redraws around the mistake: "a" before the digit is typed, or
  // the corrected text after it.
  EXPECT_NE(out.find("\033[32m✔\033[0m a"), std::string::npos) << "valid line not marked";
  // The last drawing is the accepted answer and no longer shows the message.
  EXPECT_EQ(LastFrame(out).find("sem digitos"), std::string::npos);
}

TEST_F(RawPrompt, InterruptAndEndOfInput) {
  term.Feed("abc\x03");
  // Neither the typed "abc" nor the default "x" comes back after Ctrl-C; the caller gets an error.
  auto r = PromptString(term, "Nome", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInterrupt()));
  EXPECT_EQ(r.error().message(), "^C");
  // Checked after this prompt as well as in TearDown, which sees only the state after the last
  // one.
  EXPECT_EQ(term.raw_depth, 0);

  // On an empty answer Ctrl-D ends the prompt, even though a default is there to take.
  term.Feed("\x04");
  r = PromptString(term, "Nome", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "^D");

  // Ctrl-D with text typed is not an end of input.
  term.Feed("ab\x04\r");
  r = PromptString(term, "Nome", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ab");

  // Input ending before Enter.
  term.Feed("ab");
  // In raw mode text without Enter is not an answer. Piped input differs: there a last line
  // without a newline is accepted.
  r = PromptString(term, "Nome", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
  EXPECT_EQ(term.raw_depth, 0);
}

TEST_F(RawPrompt, PasswordIsMaskedAndNeverDrawn) {
  term.Feed("s3cr\xC3\xA9t\r");
  auto r = PromptPassword(term, "Senha", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "s3cr\xC3\xA9t");
  std::string out = term.Out();
  EXPECT_EQ(out.find("s3cr"), std::string::npos);
  // The password is six characters in seven bytes. The search asks for a run of at least six
  // stars.
  EXPECT_NE(out.find("******"), std::string::npos);
}

TEST_F(RawPrompt, PasswordRefusesEmptyAndKeepsDefaultHidden) {
  // With no default, Enter alone is refused and the prompt goes on reading, so the second line of
  // keys answers the same question.
  term.Feed(
      "\r"
      "pw\r");
  auto r = PromptPassword(term, "Senha", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "pw");
  EXPECT_NE(term.Out().find("valor nao pode ser vazio"), std::string::npos);

  // With a default, Enter alone accepts it, and the old password must not show up as a hint.
  term.Feed("\r");
  r = PromptPassword(term, "Senha", "oldsecret99");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "oldsecret99");
  EXPECT_EQ(term.Out().find("oldsecret99"), std::string::npos);
}

TEST_F(RawPrompt, IntAnswers) {
  struct Case {
    std::string keys;
    int64_t want;
    bool shows_error;
  };
  // Refused text stays in the line, so those rows send Ctrl-U before typing again. "42abc" is
  // refused, not cut to 42, and "8O" ends in the letter O; blanks around a number are dropped.
  const Case cases[] = {
      {"\r", 7, false},
      {"42abc\r\x15"
       "42\r",
       42, true},
      {"8O\r\x15"
       "80\r",
       80, true},
      {" 8080 \r", 8080, false},
      {"  -3\r", -3, false},
      {"abc\r\x15"
       "9\r",
       9, true},
  };
  for (const auto& c : cases) {
    // A fresh terminal for each row keeps an error message from an earlier row out of the search
    // below.
    FakeTerminal t(true);
    t.Feed(c.keys);
    auto r = PromptInt(t, "Threads", 7);
    ASSERT_TRUE(r) << c.keys;
    EXPECT_EQ(*r, c.want) << c.keys;
    EXPECT_EQ(t.Out().find("valor deve ser um numero inteiro") != std::string::npos, c.shows_error) << c.keys;
    EXPECT_EQ(t.raw_depth, 0);
  }
}

TEST_F(RawPrompt, IntValidatorAppliesToTheNumber) {
  // 200 is a proper integer, so it gets past the parser and is refused by the range check; Ctrl-U
  // clears it before 50 is typed.
  term.Feed(
      "200\r"
      "\x15"
      "50\r");
  auto r = PromptInt(term, "Threads", 5, [](int64_t v) -> Status {
    if (v < 1 || v > 100) return Fail(Error("threads deve ser entre 1 e 100"));
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 50);
  EXPECT_NE(term.Out().find("threads deve ser entre 1 e 100"), std::string::npos);
}

TEST(ParseLeadingInt, Table) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  // The parser accepts text after the digits, which PromptInt refuses. Both ends of the 64-bit
  // range parse, and one step past either is an error, not a clamped value. A sign needs a digit
  // right after it, so "+ 1" fails.
  const Case cases[] = {
      {"0", true, 0},
      {"12", true, 12},
      {"+12", true, 12},
      {"-12x", true, -12},
      {" \t 8080 tail", true, 8080},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"abc", false, 0},
      {"+ 1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseLeadingInt(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    // The number is compared only when parsing should succeed; the 0 in the failing rows is a
    // filler.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
    if (!r) {
      EXPECT_EQ(r.error().message(), "valor deve ser um numero inteiro");
    }
  }
}

// This prompt returns a plain bool, so Ctrl-C and the end of input both come out as no, even after
// "y" was typed.
TEST(PromptConfirm, Answers) {
  struct Case {
    const char* keys;
    bool tty;
    bool want;
  };
  const Case cases[] = {
      {"y\r", true, true},
      {"Y\r", true, true},
      {"yes\r", true, true},
      {"s\r", true, true},
      {"SIM\r", true, true},
      {"n\r", true, false},
      {"nao\r", true, false},
      {"\r", true, false},
      {"y\x03", true, false},
      {"", true, false},
      {"Y\n", false, true},
      {"sim \n", false, true},
      {"\n", false, false},
      {"", false, false},
      {"no\n", false, false},
      // Neither yes nor no: refused with the reason, then asked again.
      {"talvez\r\x15s\r", true, true},
      {"x\nsim\n", false, true},
      {"x\n", false, false},
  };
  for (const auto& c : cases) {
    FakeTerminal t(c.tty);
    t.Feed(c.keys);
    EXPECT_EQ(PromptConfirm(t, "Continuar"), c.want) << c.keys;
    EXPECT_NE(t.Out().find("[s/N]"), std::string::npos);
    EXPECT_EQ(t.raw_depth, 0);
    // Derived from how the keys begin, not from a table column: a new row with a refused answer
    // must start with "talvez" or "x", or this expectation has to change.
    const bool refused = std::string(c.keys).starts_with("talvez") || std::string(c.keys).starts_with("x");
    EXPECT_EQ(t.Out().find("responda s (sim) ou n (nao)") != std::string::npos, refused) << c.keys;
  }
}

TEST(PromptYesNo, DefaultYesAndInterrupt) {
  FakeTerminal t(true);
  t.Feed("\r");
  auto yes = PromptYesNo(t, "Manter", true);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  EXPECT_NE(t.Out().find("[S/n]"), std::string::npos);
  // A typed "n" wins over the default of yes.
  t.Feed("n\r");
  EXPECT_EQ(PromptYesNo(t, "Manter", true), false);
  // Ctrl-C is an error, never an answer.
  t.Feed("\x03");
  auto cut = PromptYesNo(t, "Manter", true);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrInterrupt()));
}

TEST_F(RawPrompt, PasswordValidatorKeepsTheQuestionOpen) {
  // "short" has 5 characters, under the limit of 8, and is refused; Ctrl-U clears it, and
  // "longenough" with 10 passes.
  term.Feed(
      "short\r\x15"
      "longenough\r");
  auto r = PromptPassword(term, "Senha", "", [](const std::string& v) -> Status {
    if (v.size() < 8) return Fail(Error("senha deve ter pelo menos 8 caracteres"));
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "longenough");
  EXPECT_NE(term.Out().find("senha deve ter pelo menos 8 caracteres"), std::string::npos);
}

TEST_F(RawPrompt, SelectMovesWithArrowsAndStopsAtEnds) {
  term.Feed(std::string(kUp) + kDown + kDown + kDown + kUp + "\r");
  auto r = PromptSelect(term, "Escolha", {"a", "b", "c"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  // The letters j and k move down and up like the arrows: 0, 1, 2, then back to 1. Each prompt
  // starts again at the first entry.
  term.Feed("jjk\r");
  r = PromptSelect(term, "Escolha", {"a", "b", "c"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

TEST_F(RawPrompt, SelectShowsTenEntriesAndScrolls) {
  std::vector<std::string> items;
  // Two-digit numbers keep one name from being part of another, as "item-1" would be of "item-12",
  // so the count of shown entries is right.
  for (int i = 0; i < 15; ++i) items.push_back(fmt::format("item-{:02}", i));
  std::string keys;
  for (int i = 0; i < 12; ++i) keys += kDown;
  term.Feed(keys);
  term.Feed("\x04");  // end the prompt without choosing, to look at the last list drawn
  // Drawn frames: inspect the one before the closing line.
  auto r = PromptSelect(term, "Escolha", items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "^D");
  std::string out = term.Out();
  // The second-to-last clear precedes the last list drawn.
  auto last = out.rfind("\033[J");
  // Starting one byte before the last clear makes the search find the one before it. The frame is
  // the text between the two.
  auto prev = out.rfind("\033[J", last - 1);
  std::string frame = out.substr(prev + 3, last - prev - 3);
  int shown = 0;
  for (const auto& it : items) shown += frame.find(it) != std::string::npos;
  // Twelve steps down select index 12, and the ten-row window has scrolled just far enough to show
  // it: entries 3 to 12. The counter is one-based, hence 13 of 15.
  EXPECT_EQ(shown, 10);
  EXPECT_EQ(frame.find("item-02"), std::string::npos);
  EXPECT_NE(frame.find("item-03"), std::string::npos);
  EXPECT_NE(frame.find("❯ item-12"), std::string::npos);
  EXPECT_NE(frame.find("(13/15)"), std::string::npos);

  term.Feed(keys + "\r");
  auto ok = PromptSelect(term, "Escolha", items);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 12u);
}

TEST_F(RawPrompt, SelectInterrupt) {
  term.Feed(std::string(kDown) + "\x03");
  auto r = PromptSelect(term, "Escolha", {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInterrupt()));
}

TEST_F(RawPrompt, InfraModeChoices) {
  term.Feed(std::string(kDown) + "\r");
  // The label shown is Portuguese text, while the value returned is a fixed word: "local" for the
  // first entry, "external" for the second.
  auto m = PromptInfraMode(term, "Redis (Worker)");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "external");
  EXPECT_NE(term.Out().find("Redis (Worker) — modo de infraestrutura"), std::string::npos);
  EXPECT_NE(term.Out().find("Container local (gerenciado pelo QOR)"), std::string::npos);
  EXPECT_NE(term.Out().find("Externo (fornecer dados de conexao)"), std::string::npos);

  term.Feed("\r");
  m = PromptInfraMode(term, "Redis (Worker)");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "local");

  term.Feed("\x03");
  m = PromptInfraMode(term, "Redis (Worker)");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "^C");
}

// Columns a drawn row takes: code points, escape codes left out.
size_t ScreenColumns(const std::string& row) {
  size_t n = 0;
  // UTF-8 continuation bytes have 10 as their top bits and are not counted, so the three-byte "❯"
  // adds one. Each code point counts as one column, which would be too few for double-width
  // characters.
  for (unsigned char c : base::StripTerminalCodes(row)) n += (c & 0xC0) != 0x80;
  return n;
}

// An entry wider than the terminal is cut to fit one row, so that the redraw
// counts rows right; on a wide terminal it is drawn whole.
TEST_F(RawPrompt, SelectFitsEntriesToTheTerminalWidth) {
  const std::string item = "opcao-com-um-nome-bem-mais-longo-que-a-tela";
  struct Case {
    size_t width;
    std::string drawn;
  };
  // At width 24 the drawn row is 23 columns: marker and blank 2, then 20 characters of the name
  // and the ellipsis.
  const std::vector<Case> cases = {
      {24, "❯ opcao-com-um-nome-be…"},
      {80, "❯ " + item},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    FakeTerminal t{true};
    t.width = c.width;
    // Moving down selects the long entry, so the cut is tested on the marked row; Ctrl-D then ends
    // the prompt with that list as the last one drawn.
    t.Feed(std::string(kDown) + "\x04");
    auto r = PromptSelect(t, "Escolha", {"curta", item});
    ASSERT_FALSE(r);
    const std::string out = t.Out();
    const auto last = out.rfind("\033[J");
    const auto prev = out.rfind("\033[J", last - 1);
    ASSERT_NE(prev, std::string::npos) << out;
    const std::string frame = out.substr(prev + 3, last - prev - 3);
    EXPECT_NE(frame.find(c.drawn + "\033[0m\r\n"), std::string::npos) << frame;
    EXPECT_NE(frame.find("  curta\r\n"), std::string::npos) << frame;
    // No row of the list, the hint line included, reaches the last column.
    size_t rows = 0;
    // Text after the last line break counts as a row too. When no break is left, the step of 2
    // takes the position past the end and stops the loop.
    for (size_t at = 0; at <= frame.size(); ++rows) {
      size_t end = frame.find("\r\n", at);
      if (end == std::string::npos) end = frame.size();
      const std::string row = frame.substr(at, end - at);
      EXPECT_LT(ScreenColumns(row), c.width) << row;
      at = end + 2;
    }
    EXPECT_EQ(rows, 3u) << frame;
  }
}

// An answer longer than a row wraps; the redraw goes back up over all its
// rows before drawing the closing line.
TEST_F(RawPrompt, AnswerWiderThanTheTerminalIsRedrawnInPlace) {
  term.width = 10;
  term.Feed("abcdefghijklmnopqrst\r");
  auto r = PromptString(term, "Nome", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abcdefghijklmnopqrst");
  // Mark, blank and 20 characters: 22 columns, three rows of 10.
  const std::string out = term.Out();
  // The cursor is on the third row, so the redraw goes up two, returns to the first column, clears
  // downwards and draws the answer. Going up fewer rows would leave part of the old text above it.
  const std::string closing = "\033[2A\r\033[J\033[36m›\033[0m abcdefghijklmnopqrst\r\n";
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
}

// ---- standard input not a terminal ----

class PipedPrompt : public ::testing::Test {
 protected:
  FakeTerminal term{false};
  // Piped input has no terminal mode to change, so raw mode must not be entered even once.
  void TearDown() override { EXPECT_EQ(term.raw_entered, 0); }
};

TEST_F(PipedPrompt, LinesAnswerPrompts) {
  // The prompts below take these lines in turn. The carriage return after "v3" is dropped, the
  // empty line takes the default, and "a1" and "12x" are refused, so those two prompts read one
  // more line each.
  term.Feed(
      "v3\r\n\n"
      "a1\nab\n"
      "12x\n12\n"
      "pw\n");
  auto s = PromptString(term, "Tag", "stable");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "v3");
  s = PromptString(term, "Tag", "stable");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "stable");
  s = PromptString(term, "Nome", "", NoDigits);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "ab");
  EXPECT_NE(term.Out().find("sem digitos, por favor"), std::string::npos);
  auto n = PromptInt(term, "N", 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12);
  EXPECT_NE(term.Out().find("valor deve ser um numero inteiro"), std::string::npos) << "12x is refused";
  auto p = PromptPassword(term, "Senha", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "pw");
  EXPECT_EQ(term.Out().find("pw\n"), std::string::npos) << "password echoed";
  // Eight stars stand for a password of two characters, so the piped output does not give away its
  // length.
  EXPECT_NE(term.Out().find("? Senha: ********\n"), std::string::npos) << term.Out();
  // The input is used up: that is an error here, even though an empty line would have given the
  // default.
  auto eof = PromptString(term, "Tag", "stable");
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrEOF()));
}

TEST_F(PipedPrompt, LastLineWithoutNewline) {
  term.Feed("abc");
  auto s = PromptString(term, "Nome", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "abc");
}

TEST_F(PipedPrompt, SelectTakesTheEntryNumber) {
  term.Feed(
      "0\n4\nx\n 2 \n"
      "\n");
  auto r = PromptSelect(term, "Escolha", {"a", "b", "c"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  std::string out = term.Out();
  EXPECT_NE(out.find("  1) a\n  2) b\n  3) c\n"), std::string::npos);
  EXPECT_NE(out.find("escolha um numero entre 1 e 3"), std::string::npos);
  // The empty line left over takes the first entry.
  auto first = PromptSelect(term, "Escolha", {"a", "b"});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  // A list of one entry is still a question: with no input left the prompt fails and does not pick
  // it.
  auto none = PromptSelect(term, "Escolha", {"a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "^D");
}

}  // namespace
}  // namespace qor::ui
