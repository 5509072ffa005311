/*
 * Builds errors as chains linked by cause() and answers questions about them by walking from the
 * outermost error inwards. An error's identity is the address of a small allocation that its
 * copies share, so two errors with equal text still differ.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace qor {

Error::Error(std::string text) : text_(std::move(text)), id_(std::make_shared<const char>(0)) {}

Error::Error(std::string text, Error cause)
    : text_(std::move(text)),
      cause_(std::make_shared<const Error>(std::move(cause))),
      id_(std::make_shared<const char>(0)) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

Error Error::Quiet(int code, std::string text) {
  Error e(std::move(text));
  e.exit_code_ = code;
  return e;
}

int Error::ExitCode() const {
  // The outermost non-zero code wins. A plain wrap holds 0 and is passed over, so Quiet(3, ...)
  // under two wraps still gives 3.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->exit_code_ != 0) return e->exit_code_;
  }
  return 1;
}

bool Error::IsQuiet() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->exit_code_ != 0) return true;
  }
  return false;
}

Error ErrnoError(int err) {
  std::string s = std::strerror(err);
  // tolower is undefined for negative values, hence the cast first.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return Error(s);
}

Error ErrnoError(int err, std::string_view op, std::string_view path) {
  Error base = ErrnoError(err);
  return Error(fmt::format("{} {}: {}", op, path, base.message()), base);
}

}  // namespace qor
