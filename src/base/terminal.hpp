#pragma once
// The terminal seam: the program's standard streams and whether they are
// terminals. Prompts and spinners draw through it; tests feed keys and read
// what was drawn. Writes are safe from several threads (a spinner's animation
// thread and the command's own thread).
//
// A live line (a spinner's frame, a progress line) is drawn on standard
// output with DrawLive and redrawn in place. Any other write first erases
// it, so that a log record or a message never lands inside it, and draws it
// again below when the text written ends its line.
//
// Text is styled by what it means (Style), never by a colour picked on the
// spot: `term.Styled(Style::Success, "...")` and the marks (`DoneMark()`,
// ...). The codes are always written; each stream keeps or strips them by its
// StreamStyle, the one place that decides what a terminal, a pipe, NO_COLOR
// and CLICOLOR_FORCE get.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qor::base {

// What a piece of text means on screen; each meaning has one look.
enum class Style {
  Success,  // done, healthy, accepted (green)
  Warning,  // worth a look, not a failure (yellow)
  Failure,  // failed, refused, missing (red)
  Info,     // what the tool is doing, and the names it settles on (blue)
  Heading,  // a section's title, a question (bold cyan)
  Accent,   // the entry under the cursor, a neutral mark (cyan)
  Bold,     // a title inside a listing
  Dim,      // hints beside a question
};

// Erases from the cursor to the end of the line: a live line that may get
// shorter ends (or starts) with it.
inline constexpr std::string_view kEraseLineEnd = "\033[K";

// The width assumed when the terminal cannot tell (not a terminal, or no size).
inline constexpr size_t kDefaultWidth = 80;

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Standard output / standard error, around the live line.
  void Write(std::string_view s);
  void WriteErr(std::string_view s);

  // Quiet (-q): what a command writes with Write is dropped, and so is the
  // live line; standard error is untouched. Questions still reach the
  // operator through WriteAlways.
  void SetQuiet(bool quiet) { quiet_.store(quiet); }
  bool Quiet() const { return quiet_.load(); }
  void WriteAlways(std::string_view s);
  // How many writes reached standard output so far (a command that printed
  // its document is told apart from one that printed nothing).
  uint64_t OutWrites() const { return out_writes_.load(); }

  // Draws `line` as the live line: "\r" and the text, on standard output.
  // The text may carry its own erase (kEraseLineEnd) when it can get shorter.
  void DrawLive(std::string_view line);
  // Erases the live line, when one is drawn, and forgets it.
  void ClearLive();

  virtual bool InputIsTerminal() = 0;
  virtual bool OutputIsTerminal() = 0;
  // Whether drawing may use colours and the terminal's width (animations,
  // erasing lines): only when standard output is a terminal.
  virtual bool ColorEnabled() { return OutputIsTerminal(); }
  // Columns of standard output; kDefaultWidth when it is not a terminal or
  // does not say.
  virtual size_t Width() = 0;

  // `text` in the look of `style`, with the codes always in it (see above).
  // Static, so that text built away from a terminal (a table, a diff) is
  // styled by the same rule.
  static std::string Styled(Style style, std::string_view text);
  // The marks that open a line: done (✓), failed (✗), worth a look (⚠).
  static std::string DoneMark() { return Styled(Style::Success, "✓"); }
  static std::string FailMark() { return Styled(Style::Failure, "✗"); }
  static std::string WarnMark() { return Styled(Style::Warning, "⚠"); }

  // Reads one byte of input; nullopt at end of input.
  virtual Result<std::optional<char>> ReadByte() = 0;

  // Puts the input terminal into raw mode; the returned guard restores the
  // previous mode when destroyed (or when Restore is called). On the process
  // terminal a signal that ends the process restores it too.
  class RawMode {
   public:
    virtual ~RawMode() = default;
    virtual void Restore() = 0;
  };
  virtual Result<std::unique_ptr<RawMode>> EnterRawMode() = 0;

  template <class... Args>
  void Print(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }

 protected:
  // The streams themselves; called with the live line's lock held, from one
  // thread at a time.
  virtual void PutOut(std::string_view s) = 0;
  virtual void PutErr(std::string_view s) = 0;

 private:
  void around(std::string_view s, void (Terminal::*put)(std::string_view));

  std::atomic<bool> quiet_{false};
  std::atomic<uint64_t> out_writes_{0};
  std::mutex live_mu_;
  std::string live_;    // the live line's text; empty when there is none
  bool drawn_ = false;  // whether it is on the screen now
};

// What one output stream may carry, from whether it is a terminal and the
// environment's conventions:
// - a terminal: everything, animations included;
// - a terminal under NO_COLOR (set and not empty) or TERM=dumb: no colours
//   and no animations; the interactive prompts still move the cursor;
// - a file or pipe: no escape codes at all, unless CLICOLOR_FORCE (set, not
//   empty, not "0") keeps them there; nothing animates there either.
struct StreamStyle {
  bool live = false;         // colours, cursor movement and animations
  bool keep_colour = false;  // colour (SGR) sequences written as they are
  bool keep_cursor = false;  // other escape sequences written as they are
};
// `lookup` reads the environment (null: not set).
StreamStyle StyleFor(bool is_terminal, const char* (*lookup)(const char*));

// The text without its terminal escape sequences (CSI `ESC [ ... final`,
// OSC `ESC ] ... BEL/ST`, and two-byte `ESC x`), or only without the colour
// ones (CSI ending in `m`); other bytes stay as they are.
std::string StripTerminalCodes(std::string_view s, bool colour_only = false);

// The real process terminal (fds 0, 1, 2), writing each stream as its
// StreamStyle says.
class ProcessTerminal : public Terminal {
 public:
  ProcessTerminal();
  bool InputIsTerminal() override;
  bool OutputIsTerminal() override;
  Result<std::optional<char>> ReadByte() override;
  Result<std::unique_ptr<RawMode>> EnterRawMode() override;
  bool ColorEnabled() override { return out_.live; }
  size_t Width() override;

 protected:
  void PutOut(std::string_view s) override;
  void PutErr(std::string_view s) override;

 private:
  StreamStyle out_;
  StreamStyle err_;
};

}  // namespace qor::base
