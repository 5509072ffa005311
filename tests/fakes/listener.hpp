#pragma once
// TCP ports a test holds: a listener on a port the kernel chose, and a port
// that neither accepts nor refuses a connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.hpp"

namespace qor::testing {

// Listens on loopback (or on every address) while the object lives.
class TcpListener {
 public:
  struct Options {
    int family = AF_INET;  // or AF_INET6
    int backlog = 16;
    bool every_address = false;  // 0.0.0.0 / :: instead of loopback
  };

  TcpListener() : TcpListener(Options{}) {}
  explicit TcpListener(Options o) {
    fd_.reset(::socket(o.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (o.family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = o.every_address ? in6addr_any : in6addr_loopback;
      ok_ = bindAndListen(reinterpret_cast<sockaddr*>(&a), sizeof a, o.backlog);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(o.every_address ? INADDR_ANY : INADDR_LOOPBACK);
      ok_ = bindAndListen(reinterpret_cast<sockaddr*>(&a), sizeof a, o.backlog);
      port_ = ntohs(a.sin_port);
    }
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  // Binds to a port of the kernel's choice and reads it back into `a`.
  bool bindAndListen(sockaddr* a, socklen_t len, int backlog) {
    if (!fd_.valid() || ::bind(fd_.get(), a, len) != 0 || ::listen(fd_.get(), backlog) != 0) return false;
    return ::getsockname(fd_.get(), a, &len) == 0;
  }

  base::UniqueFd fd_;
  int port_ = 0;
  bool ok_ = false;
};

// A loopback port whose listener's accept queue is full: a further
// handshake is neither accepted nor refused, as with a host that drops it.
class SilentPort {
 public:
  SilentPort() : listener_(TcpListener::Options{.backlog = 0}) {
    filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener_.port()));
    ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{filler_.get(), POLLOUT, 0};
    ok_ = listener_.ok() && ::poll(&p, 1, 5000) == 1;
  }

  // Whether the one queue slot was taken (otherwise the port may answer).
  bool ok() const { return ok_; }
  int port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  base::UniqueFd filler_;
  bool ok_ = false;
};

}  // namespace qor::testing
