#pragma once
// File descriptors: one owner that closes on every path, and the write loop
// every writer shares.

#include <string_view>

#include "base/error.hpp"

namespace qor::base {

// Owns one descriptor and closes it when it goes out of scope, unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports a failed close (the last chance to
  // learn that buffered data did not reach the file); `path` names it in the error.
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, going on after short writes and interrupted
// calls. `path` names the destination in the error.
Status WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace qor::base
