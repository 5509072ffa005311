#pragma once
// Errors are values. An Error carries its whole message text and, when it
// wraps another error, that cause. Each Error created from text has an
// identity shared by its copies, so a well-known error (a sentinel) can be
// recognised through any number of wraps with Is().

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qor {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);
  // A new error with its own identity whose text is `text` and whose cause is `cause`.
  Error(std::string text, Error cause);

  const std::string& message() const { return text_; }
  const char* what() const { return text_.c_str(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  // A command's outcome that the exit status alone tells: nothing is printed
  // for it and the program exits with `code` (status exits 3 when a
  // container is down, as `systemctl is-active` does). `text` is for logs and
  // tests only.
  static Error Quiet(int code, std::string text);
  // The program's exit status for this error: the code of the first quiet
  // error in the chain, otherwise 1.
  int ExitCode() const;
  // True when this error or one it wraps was made with Quiet.
  bool IsQuiet() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> id_;
  int exit_code_ = 0;  // 0: not a quiet error
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf formats a new error: Errorf("porta {} fora do range", p).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf puts a formatted context in front of the cause's message and keeps the
// cause: Wrapf(err, "lendo configuracao {}: ", path) reads
// "lendo configuracao /x: <cause>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + cause.message(), cause);
}

// Wrap with the common "<context>: <cause>" form.
inline Error Wrap(const Error& cause, std::string_view context) {
  return Error(std::string(context) + ": " + cause.message(), cause);
}

// An error from errno, text as strerror gives it ("no such file or directory"
// in lower case like the rest of the program's texts).
Error ErrnoError(int err);
Error ErrnoError(int err, std::string_view op, std::string_view path);

}  // namespace qor

template <>
struct fmt::formatter<qor::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
