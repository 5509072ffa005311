#pragma once
// Host name resolution without the C library's name-service modules: the
// program is one static executable, and a static C library cannot load the
// modules a host's nsswitch.conf names. Lookup order: a numeric address,
// then the hosts file, then DNS over UDP (TCP when the answer is truncated)
// to the nameservers of resolv.conf, A and AAAA records, with the search
// list and ndots applied as the C library does.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qor::net {

// One address of a host.
struct IPAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {0};

  // "192.0.2.1" or "2001:db8::1".
  std::string String() const;
  // The socket address for `port`; returns its length.
  socklen_t ToSockaddr(int port, sockaddr_storage& out) const;
  bool operator==(const IPAddress& o) const;
};

// Parses a numeric IPv4 or IPv6 address (brackets and zone not accepted).
bool ParseIPAddress(std::string_view text, IPAddress& out);

struct ResolverConfig {
  std::string hosts_file = "/etc/hosts";
  std::string resolv_conf = "/etc/resolv.conf";
  // The nameservers' port; only tests change it.
  int dns_port = 53;
};

// Resolves `host` to its addresses (IPv4 first, then IPv6, duplicates
// dropped), giving up at `deadline`. Errors read "lookup <host>: <why>".
Result<std::vector<IPAddress>> ResolveHost(std::string_view host, std::chrono::steady_clock::time_point deadline,
                                           const ResolverConfig& config = {});

}  // namespace qor::net
