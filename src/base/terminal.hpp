#pragma once
// The terminal seam: the program's standard streams and whether they are
// terminals. Prompts and spinners draw through it; tests feed keys and read
// what was drawn. Writes are safe from several threads (a spinner's animation
// thread and the command's own thread).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qor::base {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Standard output / standard error.
  virtual void Write(std::string_view s) = 0;
  virtual void WriteErr(std::string_view s) = 0;

  virtual bool InputIsTerminal() = 0;
  virtual bool OutputIsTerminal() = 0;
  // Whether drawing may use colours and the terminal's width (animations,
  // erasing lines): only when standard output is a terminal.
  virtual bool ColorEnabled() { return OutputIsTerminal(); }

  // Reads one byte of input; nullopt at end of input.
  virtual Result<std::optional<char>> ReadByte() = 0;

  // Puts the input terminal into raw mode; the returned guard restores the
  // previous mode when destroyed (or when Restore is called).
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
};

// What one output stream may carry, from whether it is a terminal and the
// environment's conventions:
// - a terminal: everything, animations included;
// - a terminal under NO_COLOR (set and not empty) or TERM=dumb: no colours
//   and no animations; the interactive prompts still move the cursor;
// - a file or pipe: no escape codes at all, unless CLICOLOR_FORCE (set, not
//   empty, not "0") keeps them there; nothing animates there either.
struct StreamStyle {
  bool live = false;          // colours, cursor movement and animations
  bool keep_colour = false;   // colour (SGR) sequences written as they are
  bool keep_cursor = false;   // other escape sequences written as they are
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
  void Write(std::string_view s) override;
  void WriteErr(std::string_view s) override;
  bool InputIsTerminal() override;
  bool OutputIsTerminal() override;
  Result<std::optional<char>> ReadByte() override;
  Result<std::unique_ptr<RawMode>> EnterRawMode() override;
  bool ColorEnabled() override { return out_.live; }

 private:
  std::mutex mu_;
  StreamStyle out_;
  StreamStyle err_;
};

}  // namespace qor::base
