/*
 * Checks that a TCP connection to a host and port can be opened within a time limit. The host is
 * resolved first, then its addresses are tried in turn until one accepts. Lookup and attempts
 * share one absolute deadline, so a slow address leaves less time for the next.
 */
#include "net/tcp_probe.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "net/resolve.hpp"

namespace qor::net {

namespace {

// One non-blocking connect bounded by `deadline`.
Status ConnectOne(const IPAddress& addr, int port, std::chrono::steady_clock::time_point deadline) {
  sockaddr_storage sa{};
  socklen_t sa_len = addr.ToSockaddr(port, sa);
  base::UniqueFd fd(::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(Wrapf(ErrnoError(errno), "socket: "));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sa_len) == 0) return {};
  if (errno != EINPROGRESS) return Fail(Wrapf(ErrnoError(errno), "connect: "));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so under one whole millisecond counts as a timeout. This also
    // keeps a negative value, which poll takes as "wait forever", away from it.
    if (left.count() <= 0) return Fail(Error("i/o timeout"));
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      // A signal only restarts the loop, which works out the remaining time afresh.
      if (errno == EINTR) continue;
      return Fail(Wrapf(ErrnoError(errno), "poll: "));
    }
    if (n == 0) return Fail(Error("i/o timeout"));
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the connect has ended; SO_ERROR tells how, with 0 for success.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return Fail(Wrapf(ErrnoError(errno), "connect: "));
    if (err != 0) return Fail(Wrapf(ErrnoError(err), "connect: "));
    return {};
  }
}

}  // namespace

Status TestTCPConnection(const std::string& host, int64_t port, std::chrono::milliseconds limit) {
  std::string address =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "conexao falhou em {}: ", address)); };
  if (port < 0 || port > 65535) return fail(Error("porta invalida"));
  auto deadline = std::chrono::steady_clock::now() + limit;

  // The program's own resolver: hosts file and DNS, no name-service modules.
  auto res = ResolveHost(host, deadline);
  if (!res) return fail(res.error());
  // Survives only when the resolver gives an empty list.
  Error last("nenhum endereco");
  for (const auto& addr : *res) {
    auto st = ConnectOne(addr, static_cast<int>(port), deadline);
    if (st) return {};
    last = st.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return fail(last);
}

}  // namespace qor::net
