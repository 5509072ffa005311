#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace qor::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails; it must not be retried.
  if (::close(release()) != 0) return Fail(ErrnoError(errno, "close", path));
  return {};
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace qor::base
