// The TCP connection test against real loopback sockets: an open port, a
// closed one, a full accept queue that never answers, names and IPv6.

#include "net/tcp_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/listener.hpp"

namespace qor::net {
namespace {

using qor::testing::SilentPort;
using qor::testing::TcpListener;

// A loopback port with nothing listening on it.
int ClosedPort() {
  TcpListener l;
  return l.port();  // closed again when l goes away
}

// Whether this machine's resolver knows `name` as an IPv4 loopback address
// (from /etc/hosts or a resolver module); a minimal container may not.
bool ResolvesToIPv4Loopback(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  bool loopback = false;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    loopback = loopback || ntohl(a->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(res);
  return loopback;
}

TEST(TCPProbe, ListeningLoopbackSocket) {
  TcpListener l;
  ASSERT_TRUE(l.ok());
  auto st = TestTCPConnection("127.0.0.1", l.port(), kConnectLimit);
  EXPECT_TRUE(st) << st.error().message();
}

// A name goes through the resolver and every address it gives is tried
// (localhost may list ::1, where nothing listens, before 127.0.0.1).
TEST(TCPProbe, NameTriesEachAddress) {
  if (!ResolvesToIPv4Loopback("localhost")) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 here";
  TcpListener l;
  ASSERT_TRUE(l.ok());
  auto st = TestTCPConnection("localhost", l.port(), kConnectLimit);
  EXPECT_TRUE(st) << st.error().message();
}

TEST(TCPProbe, IPv6InBrackets) {
  TcpListener l({.family = AF_INET6});
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(TestTCPConnection("::1", l.port(), kConnectLimit));
  int closed = ClosedPort();
  auto st = TestTCPConnection("::1", closed, kConnectLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(fmt::format("conexao falhou em [::1]:{}: ", closed), 0), 0u)
      << st.error().message();
}

TEST(TCPProbe, ClosedPort) {
  int port = ClosedPort();
  auto st = TestTCPConnection("127.0.0.1", port, kConnectLimit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("conexao falhou em 127.0.0.1:{}: connect: connection refused", port));
}

TEST(TCPProbe, NoAnswerGivesUpAtTheLimit) {
  // A listener whose accept queue is full drops further handshakes, so the
  // connect neither succeeds nor is refused.
  SilentPort l;
  ASSERT_TRUE(l.ok()) << "queue slot not taken";
  auto st = TestTCPConnection("127.0.0.1", l.port(), std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("conexao falhou em 127.0.0.1:{}: i/o timeout", l.port()));
}

// .invalid never resolves; whether the resolver says so at once or is not
// reachable at all, the message names the lookup.
TEST(TCPProbe, UnknownHost) {
  auto st = TestTCPConnection("no-such-host.invalid", 5432, std::chrono::milliseconds(2000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("conexao falhou em no-such-host.invalid:5432: lookup no-such-host.invalid: ", 0),
            0u)
      << st.error().message();
}

}  // namespace
}  // namespace qor::net
