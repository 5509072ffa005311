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

// The real process terminal (fds 0, 1, 2).
class ProcessTerminal : public Terminal {
 public:
  void Write(std::string_view s) override;
  void WriteErr(std::string_view s) override;
  bool InputIsTerminal() override;
  bool OutputIsTerminal() override;
  Result<std::optional<char>> ReadByte() override;
  Result<std::unique_ptr<RawMode>> EnterRawMode() override;

 private:
  std::mutex mu_;
};

}  // namespace qor::base
