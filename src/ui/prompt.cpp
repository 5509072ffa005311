/*
 * Asks the operator for text, passwords, integers, choices and yes/no answers. The Prompt
 * functions for typed answers pack label, default, hint and check into a Question and hand it to
 * Ask, which picks the plain-line reader or the raw-mode editor depending on whether input is a
 * terminal; PromptSelect makes the same choice between its two list versions. A check sees the
 * text that would be returned, default included, and a refusal keeps the question open. The
 * raw-mode classes remember how many rows they last drew, because each redraw starts by moving the
 * cursor back over them.
 */
#include "ui/prompt.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/terminal.hpp"

namespace qor::ui {

const Error& ErrInterrupt() {
  static const Error e("^C");
  return e;
}

const Error& ErrEOF() {
  static const Error e("^D");
  return e;
}

// Reads blanks, an optional sign and digits, then stops without looking at the rest, so "12abc"
// gives 12. Callers that must refuse such a tail go through parseWholeInt.
Result<int64_t> ParseLeadingInt(std::string_view text) {
  static const Error bad("valor deve ser um numero inteiro");
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size() && space(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  size_t start = i;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tests for overflow before it can happen. The division truncates toward zero: with v at
    // -922337203685477580, a digit 8 passes and gives exactly the minimum, while a digit 9 moves
    // the limit to -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return Fail(Error(bad.message(), bad));
    v = v * 10 - d;
  }
  // No digit was read, as with an empty text or a sign alone.
  if (i == start) return Fail(Error(bad.message(), bad));
  if (!neg) {
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
    if (v == kMin) return Fail(Error(bad.message(), bad));
    v = -v;
  }
  return v;
}

namespace {

// The whole answer as an integer: blanks around the number are ignored, any
// other character after it makes the answer invalid.
Result<int64_t> parseWholeInt(std::string_view text) {
  auto n = ParseLeadingInt(text);
  if (!n) return n;
  // Walks the text a second time by the same grammar to see where the number ends, so the two
  // scans must stay in step. For "8O" the scan stops at 1 while the length is 2, and the answer is
  // refused.
  std::string_view rest = text;
  while (!rest.empty() && std::string_view(" \t\r\n\v\f").find(rest.back()) != std::string_view::npos) {
    rest.remove_suffix(1);
  }
  size_t i = 0;
  while (i < rest.size() && std::string_view(" \t\r\n\v\f").find(rest[i]) != std::string_view::npos) ++i;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i != rest.size()) return Fail(Error("valor deve ser um numero inteiro"));
  return n;
}

using base::Style;
using base::Terminal;

// The marks of the answer line, and the one in front of a question.
const std::string kValid = Terminal::Styled(Style::Success, "✔");
const std::string kInvalid = Terminal::FailMark();
const std::string kNeutral = Terminal::Styled(Style::Accent, "›");
const std::string kAsk = Terminal::Styled(Style::Heading, "?");

// Cursor movement of the redraw.
std::string CursorUp(size_t rows) { return fmt::format("\033[{}A", rows); }
// Terminals take a count of 0 as 1, so callers of both movements must make sure the count is at
// least 1.
std::string CursorRight(size_t cols) { return fmt::format("\033[{}C", cols); }
// Back to the start of the line, and everything from there down erased.
constexpr std::string_view kClearBelow = "\r\033[J";

using Check = std::function<Status(const std::string&)>;

// What one line question looks like and accepts.
struct Question {
  std::string label;
  std::string def;   // the answer when Enter comes with nothing typed
  std::string hint;  // shown after the label, e.g. "[stable]" or "[y/N]"
  bool mask = false;
  Check check;  // none: every answer is accepted
};

// UTF-8 bytes of the form 10xxxxxx continue a character; every other byte starts one.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Columns taken by UTF-8 text without escapes (one per code point).
size_t Width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += IsContinuation(c) ? 0 : 1;
  return n;
}

// Drops the trailing continuation bytes and then the byte that starts the character, so one
// Backspace removes a two-byte "é" whole. An empty string is left alone.
void PopCodePoint(std::string& s) {
  while (!s.empty() && IsContinuation(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (!s.empty()) s.pop_back();
}

std::string Stars(std::string_view s) { return std::string(Width(s), '*'); }

// Reads the rest of an escape sequence after ESC so that arrow and function
// keys do not leak into the answer. Returns the final byte ('A' for up, ...),
// or the byte that followed a lone ESC.
Result<std::optional<char>> ReadEscape(base::Terminal& t) {
  // An empty optional means the input ended inside the sequence; callers treat it like Ctrl-D.
  auto b = t.ReadByte();
  if (!b) return Fail(b.error());
  if (!*b) return std::optional<char>();
  char c = **b;
  if (c != '[' && c != 'O') return std::optional<char>(c);
  for (;;) {
    auto n = t.ReadByte();
    if (!n) return Fail(n.error());
    if (!*n) return std::optional<char>();
    unsigned char f = static_cast<unsigned char>(**n);
    // Parameter bytes lie below this range and are skipped, so ESC [ 1 ; 5 A gives 'A' just as ESC
    // [ A does.
    if (f >= 0x40 && f <= 0x7E) return std::optional<char>(static_cast<char>(f));
  }
}

// ---- plain lines (standard input is not a terminal) ----

// The refusal mark of plain-line prompts: coloured only on a terminal.
std::string PlainInvalid(base::Terminal& t) { return t.ColorEnabled() ? kInvalid : "✗"; }

Result<std::string> ReadPlainLine(base::Terminal& t) {
  std::string line;
  bool any = false;
  for (;;) {
    auto b = t.ReadByte();
    if (!b) return Fail(b.error());
    if (!*b) {
      // End of input counts as such only when nothing was read; a last line without a newline is
      // still an answer, and a bare newline is an empty one.
      if (!any) return Fail(ErrEOF());
      break;
    }
    any = true;
    if (**b == '\n') break;
    line.push_back(**b);
  }
  // Input with CRLF line ends would otherwise leave a carriage return in the answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Repeats until the check accepts an answer. Piped input that holds only refused answers still
// ends, because ReadPlainLine fails once it runs out.
Result<std::string> AskPlain(base::Terminal& t, const Question& s) {
  for (;;) {
    t.WriteAlways(fmt::format("? {}{}: ", s.label, s.hint.empty() ? "" : " " + s.hint));
    auto line = ReadPlainLine(t);
    if (!line) {
      t.WriteAlways("\n");
      return Fail(line.error());
    }
    std::string answer = line->empty() ? s.def : *line;
    // A masked answer is shown as a fixed run of stars: not even its length shows.
    t.WriteAlways((s.mask ? (line->empty() ? "" : "********") : *line) + "\n");
    if (s.check) {
      if (auto st = s.check(answer); !st) {
        t.WriteAlways(fmt::format("{} {}\n", PlainInvalid(t), st.error().message()));
        continue;
      }
    }
    return answer;
  }
}

// ---- raw mode line editor ----

class LineEditor {
 public:
  LineEditor(base::Terminal& t, const Question& s) : t_(t), s_(s) {}

  Result<std::string> Run() {
    // Held until Run returns, since the whole key loop depends on it. In this mode Ctrl-C arrives
    // as byte 0x03, and output needs "\r\n" to return to the first column.
    auto raw = T().EnterRawMode();
    if (!raw) return Fail(raw.error());
    // The label is drawn once; only the answer line below it is redrawn, so a
    // label longer than the terminal is wide never disturbs the redraw.
    T().WriteAlways(
        fmt::format("{} {}{}\r\n", kAsk, s_.label, s_.hint.empty() ? "" : " " + T().Styled(Style::Dim, s_.hint)));
    render();
    for (;;) {
      auto b = T().ReadByte();
      if (!b) return finish(Fail(b.error()), "");
      if (!*b) return finish(Fail(ErrEOF()), "^D");
      unsigned char c = static_cast<unsigned char>(**b);
      switch (c) {
        case '\r':
        case '\n': {
          // render makes the same substitution, so the mark already on screen matches what Enter
          // will do with an empty line.
          std::string answer = typed_.empty() ? s_.def : typed_;
          if (auto st = validate(answer); !st) {
            error_ = st.error().message();
            render();
            // Goes back to reading without reaching the error_.clear() below, so the reason stays
            // visible until the next edit.
            continue;
          }
          std::string shown = s_.mask ? (answer.empty() ? "" : "********") : answer;
          return finish(answer, mark(true) + std::string(" ") + shown);
        }
        case 0x03: return finish(Fail(ErrInterrupt()), "^C");
        case 0x04:
          // Ctrl-D ends the question only on an empty line; with text typed it is ignored.
          if (typed_.empty()) return finish(Fail(ErrEOF()), "^D");
          continue;
        case 0x7f:
        // Terminals send either 0x7f or 0x08 for Backspace.
        case 0x08: PopCodePoint(typed_); break;
        case 0x15:  // Ctrl-U
          typed_.clear();
          break;
        // Removes trailing blanks first and then the word before them: "foo bar " becomes "foo ".
        case 0x17:  // Ctrl-W
          while (!typed_.empty() && typed_.back() == ' ') typed_.pop_back();
          while (!typed_.empty() && typed_.back() != ' ') typed_.pop_back();
          break;
        case 0x1b: {
          auto e = ReadEscape(T());
          if (!e) return finish(Fail(e.error()), "");
          if (!*e) return finish(Fail(ErrEOF()), "^D");
          // Arrow and function keys change nothing here, so there is no redraw.
          continue;
        }
        default:
          // Remaining control bytes are dropped. The bytes of a multi-byte UTF-8 character are all
          // 0x80 or above, so they pass and are collected one by one.
          if (c < 0x20) continue;
          typed_.push_back(static_cast<char>(c));
      }
      error_.clear();
      render();
    }
  }

 private:
  Status validate(const std::string& answer) const {
    if (!s_.check) return {};
    return s_.check(answer);
  }

  // Without a check there is nothing to be right or wrong about, so the mark stays neutral.
  std::string mark(bool valid) const {
    if (!s_.check) return kNeutral;
    return valid ? kValid : kInvalid;
  }

  // Moves the cursor back to the start of the answer line and clears from
  // there to the end of the screen (the error line included).
  void clear() {
    std::string out;
    if (rows_up_ > 0) out += CursorUp(rows_up_);
    out += kClearBelow;
    T().WriteAlways(out);
  }

  // Draws the answer line and, after a refused Enter, the reason below it. It must leave the
  // cursor just after the answer, rows_up_ rows below its start, because the next clear() counts
  // from there.
  void render() {
    clear();
    cols_ = std::max<size_t>(T().Width(), 1);  // never divided by zero
    std::string answer = typed_.empty() ? s_.def : typed_;
    bool valid = static_cast<bool>(validate(answer));
    std::string shown = s_.mask ? Stars(typed_) : typed_;
    std::string out = mark(valid) + " " + shown;
    size_t len = 2 + Width(shown);
    // The 2 in len is the mark and its blank. The subtraction accounts for a full row: at 80
    // columns, a length of 80 gives 0 because the cursor waits in the last column, and 81 gives 1.
    rows_up_ = (len - 1) / cols_;
    if (!error_.empty()) {
      size_t col = len - rows_up_ * cols_;
      // A row filled exactly gives a column equal to the width, one past the last: length 80 at 80
      // columns is capped to 79.
      if (col >= cols_) col = cols_ - 1;
      // Rows the reason takes with its mark and blank, rounded up: a width of 100 at 80 columns
      // gives (100 + 2 + 79) / 80 = 2.
      size_t err_rows = (Width(error_) + 2 + cols_ - 1) / cols_;
      out += fmt::format("\r\n{} {}", kInvalid, T().Styled(Style::Failure, error_));
      // The reason was written below the answer, so the cursor climbs back over its rows and then
      // moves right to the end of the answer.
      out += CursorUp(err_rows) + "\r";
      if (col > 0) out += CursorRight(col);
    }
    T().WriteAlways(out);
  }

  // Erases the answer and any reason, then leaves `last` as the final line. It is a template
  // because Run passes either an answer or a Fail value, and both convert to Run's result type.
  template <class R>
  R finish(R result, std::string_view last) {
    clear();
    T().WriteAlways(std::string(last) + "\r\n");
    return result;
  }

  base::Terminal& T() const { return t_; }

  base::Terminal& t_;
  // Held by reference: the question must outlive the editor, which it does in Ask because the
  // caller owns it.
  const Question& s_;
  size_t cols_ = 80;
  std::string typed_;
  std::string error_;
  // Rows between the start of the answer and the cursor as of the last render; 0 at first, so the
  // first clear() does not climb into the label.
  size_t rows_up_ = 0;
};

Result<std::string> Ask(base::Terminal& t, const Question& s) {
  if (!t.InputIsTerminal()) return AskPlain(t, s);
  return LineEditor(t, s).Run();
}

std::string Hint(std::string_view def) {
  if (def.empty()) return "";
  return fmt::format("[{}]", def);
}

// ---- selection list ----

constexpr size_t kVisible = 10;

Result<size_t> SelectPlain(base::Terminal& t, std::string_view label, const std::vector<std::string>& items,
                           size_t initial) {
  std::string list = fmt::format("? {}\n", label);
  for (size_t i = 0; i < items.size(); ++i) list += fmt::format("  {}) {}\n", i + 1, items[i]);
  t.WriteAlways(list);
  for (;;) {
    t.WriteAlways(fmt::format("Escolha [1-{}]: ", items.size()));
    auto line = ReadPlainLine(t);
    if (!line) {
      t.WriteAlways("\n");
      return Fail(line.error());
    }
    t.WriteAlways(*line + "\n");
    std::string text = base::TrimSpace(*line);
    // Enter alone takes the entry the list starts on, as on a terminal.
    if (text.empty()) return initial;
    // Digits only and at most nine of them, so std::stoul can neither throw nor overflow. "0"
    // passes this test but fails the range test below.
    if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 9) {
      size_t n = std::stoul(text);
      if (n >= 1 && n <= items.size()) return n - 1;
    }
    t.WriteAlways(fmt::format("{} escolha um numero entre 1 e {}\n", PlainInvalid(t), items.size()));
  }
}

class SelectList {
 public:
  SelectList(base::Terminal& t, std::string_view label, const std::vector<std::string>& items, size_t initial)
      : t_(t), label_(label), items_(items), cursor_(initial) {
    // Scrolls so that the starting entry is the last visible one: starting on 12 gives top_ = 3,
    // showing entries 3 to 12.
    if (cursor_ >= kVisible) top_ = cursor_ + 1 - kVisible;
  }

  // Needs at least one item, since Enter indexes items_ with the cursor; PromptSelect refuses an
  // empty list beforehand.
  Result<size_t> Run() {
    auto raw = T().EnterRawMode();
    if (!raw) return Fail(raw.error());
    T().WriteAlways(fmt::format("{} {}\r\n", kAsk, label_));
    render();
    for (;;) {
      auto b = T().ReadByte();
      if (!b) return finish(Fail(b.error()), "");
      if (!*b) return finish(Fail(ErrEOF()), "^D");
      char c = **b;
      switch (c) {
        case '\r':
        case '\n': return finish(cursor_, fmt::format("{} {}", kValid, items_[cursor_]));
        case 0x03: return finish(Fail(ErrInterrupt()), "^C");
        case 0x04: return finish(Fail(ErrEOF()), "^D");
        case 'k':
        case 0x10:  // Ctrl-P
          move(-1);
          break;
        case 'j':
        case 0x0e:  // Ctrl-N
          move(+1);
          break;
        case 0x1b: {
          auto e = ReadEscape(T());
          if (!e) return finish(Fail(e.error()), "");
          if (!*e) return finish(Fail(ErrEOF()), "^D");
          if (**e == 'A') move(-1);
          if (**e == 'B') move(+1);
          break;
        }
        // Other keys leave the list as it is and skip the redraw.
        default: continue;
      }
      render();
    }
  }

 private:
  // Stops at both ends instead of wrapping, and scrolls just enough to keep the cursor visible:
  // going from entry 9 to 10 with top_ at 0 makes top_ 1.
  void move(int delta) {
    if (delta < 0 && cursor_ > 0) --cursor_;
    if (delta > 0 && cursor_ + 1 < items_.size()) ++cursor_;
    if (cursor_ < top_) top_ = cursor_;
    if (cursor_ >= top_ + kVisible) top_ = cursor_ + 1 - kVisible;
  }

  // Entries are cut to the terminal's width so that each takes one row and
  // the redraw can count rows.
  std::string fit(const std::string& s) const {
    // Keeps two columns for the cursor mark and one spare, so 80 columns leave 77 for the text.
    // Very narrow terminals get a single column.
    size_t max = cols_ > 4 ? cols_ - 3 : 1;
    if (Width(s) <= max) return s;
    std::string out;
    size_t w = 0;
    for (unsigned char c : s) {
      // Counts only at the first byte of a character, so the cut never splits one. With a limit of
      // 77, 76 characters are kept and the ellipsis takes the last column.
      if (!IsContinuation(c) && ++w > max - 1) break;
      out.push_back(static_cast<char>(c));
    }
    return out + "…";
  }

  void clear() {
    std::string out;
    // The cursor rests on the help row, which ends without a newline, so the first entry is drawn_
    // - 1 rows up.
    if (drawn_ > 1) out += CursorUp(drawn_ - 1);
    out += kClearBelow;
    T().WriteAlways(out);
  }

  void render() {
    if (drawn_ > 0) clear();
    cols_ = std::max<size_t>(T().Width(), 1);  // never divided by zero
    std::string out;
    size_t end = std::min(items_.size(), top_ + kVisible);
    for (size_t i = top_; i < end; ++i) {
      if (i == cursor_) {
        out += T().Styled(Style::Accent, "❯ " + fit(items_[i])) + "\r\n";
      } else {
        out += fmt::format("  {}\r\n", fit(items_[i]));
      }
    }
    std::string more;
    if (items_.size() > kVisible) more = fmt::format(" ({}/{})", cursor_ + 1, items_.size());
    out += T().Styled(Style::Dim, fit(fmt::format("↑/↓ para mover, Enter para escolher{}", more)));
    // The visible entries plus the help row: ten entries give 11, and clear() then climbs 10.
    drawn_ = end - top_ + 1;
    T().WriteAlways(out);
  }

  template <class R>
  R finish(R result, std::string_view last) {
    clear();
    T().WriteAlways(std::string(last) + "\r\n");
    return result;
  }

  base::Terminal& T() const { return t_; }

  base::Terminal& t_;
  std::string label_;
  // Not copied, unlike the label, so the caller's vector must outlive the list.
  const std::vector<std::string>& items_;
  size_t cols_ = 80;
  size_t cursor_ = 0;
  size_t top_ = 0;
  size_t drawn_ = 0;
};

}  // namespace

Result<std::string> PromptString(base::Terminal& t, std::string_view label, std::string_view def,
                                 StringValidator validate) {
  Question s{std::string(label), std::string(def), Hint(def), false, {}};
  // Left unset without a validator, which accepts every answer and shows the neutral mark.
  if (validate) s.check = [v = std::move(validate)](const std::string& a) { return v(a); };
  return Ask(t, s);
}

Result<std::string> PromptPassword(base::Terminal& t, std::string_view label, std::string_view def,
                                   StringValidator validate) {
  Question s{std::string(label), std::string(def), def.empty() ? "" : "[********]", true, {}};
  // Set even without a validator, to refuse an empty answer. With a default, Enter alone submits
  // that default, so only a question without one reaches the refusal that way.
  s.check = [v = std::move(validate)](const std::string& a) -> Status {
    if (a.empty()) return Fail(Error("valor nao pode ser vazio"));
    if (v) return v(a);
    return {};
  };
  return Ask(t, s);
}

Result<int64_t> PromptInt(base::Terminal& t, std::string_view label, int64_t def, IntValidator validate) {
  Question s{std::string(label), std::to_string(def), Hint(std::to_string(def)), false, {}};
  // Runs on every redraw as well as on Enter, so `validate` is called repeatedly while the
  // operator types.
  s.check = [validate](const std::string& a) -> Status {
    auto n = parseWholeInt(a);
    if (!n) return Fail(n.error());
    if (validate) return validate(*n);
    return {};
  };
  auto answer = Ask(t, s);
  if (!answer) return Fail(answer.error());
  // The text already passed the check, so this second reading yields the same number that was
  // validated.
  return parseWholeInt(*answer);
}

Result<size_t> PromptSelect(base::Terminal& t, std::string_view label, const std::vector<std::string>& items,
                            size_t initial) {
  if (items.empty()) return Fail(Error("nenhuma opcao para escolher"));
  // A start beyond the end falls back to the first entry, which keeps the cursor within the list.
  if (initial >= items.size()) initial = 0;
  if (!t.InputIsTerminal()) return SelectPlain(t, label, items, initial);
  return SelectList(t, label, items, initial).Run();
}

std::optional<bool> ParseYesNo(std::string_view text) {
  std::string a = base::TrimSpace(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of accented text can be.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  if (a == "s" || a == "sim" || a == "y" || a == "yes") return true;
  if (a == "n" || a == "nao" || a == "no") return false;
  return std::nullopt;
}

Result<bool> PromptYesNo(base::Terminal& t, std::string_view label, bool def) {
  const std::string def_text = def ? "s" : "n";
  Question s{std::string(label), def_text, def ? "[S/n]" : "[s/N]", false, {}};
  s.check = [](const std::string& a) -> Status {
    if (!ParseYesNo(a)) return Fail(Error("responda s (sim) ou n (nao)"));
    return {};
  };
  auto answer = Ask(t, s);
  if (!answer) return Fail(answer.error());
  // The answer has passed the check, so it parses; the default is only a formal fallback.
  return ParseYesNo(*answer).value_or(def);
}

bool PromptConfirm(base::Terminal& t, std::string_view label) { return PromptYesNo(t, label, false).value_or(false); }

Result<config::InfraMode> PromptInfraMode(base::Terminal& t, std::string_view service_label, std::string_view current) {
  // The index is read back by position below, so the order of these two choices and the mapping
  // must change together.
  auto idx = PromptSelect(t, fmt::format("{} — modo de infraestrutura", service_label),
                          {kInfraModeLocalChoice, kInfraModeExternalChoice}, current == config::kModeExternal ? 1 : 0);
  if (!idx) return Fail(idx.error());
  return config::InfraMode(*idx == 0 ? config::kModeLocal : config::kModeExternal);
}

}  // namespace qor::ui
