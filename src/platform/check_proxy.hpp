#pragma once
// Which HTTP proxy the registry probe of `check` goes through, read from the
// environment as Docker and curl read it: HTTPS_PROXY (or https_proxy) names
// the proxy, NO_PROXY (or no_proxy) the hosts reached directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace qor::platform {

// Reads one environment variable (null: not set).
using EnvLookup = std::function<const char*(const char* name)>;

struct Proxy {
  std::string host;  // without brackets for IPv6
  int64_t port = 0;  // 80 when the URL gives none
  std::string user;  // percent-decoded; empty without credentials
  std::string password;
  // The proxy as it may be shown: its URL with the credentials masked
  // ("http://********:********@proxy.corp:3128").
  std::string shown;
};

// The proxy for an HTTPS request to host:port, or nullopt for a direct
// connection (no proxy variable, an empty one, or a NO_PROXY entry that
// matches). NO_PROXY entries, separated by commas: "*" (every host), a
// domain ("example.com" or ".example.com": the domain and its subdomains),
// a host or IP address, each optionally with ":port". A proxy URL is
// "http://[user:password@]host[:port]" (the scheme may be left out; the
// port defaults to 80); any other scheme is an error, as is a URL that
// cannot be read: the probe then says so instead of going direct.
Result<std::optional<Proxy>> ProxyFor(const std::string& host, int64_t port, const EnvLookup& env);

}  // namespace qor::platform
