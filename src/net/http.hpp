#pragma once
// A small HTTPS GET for the updater: an overall time limit for the whole
// exchange (name lookup, handshake, headers, body and redirects; the socket
// is shut down when it passes), a shorter one for each connection, at most
// 64 KiB of response headers, no proxy unless the caller names one (the
// updater never does), at most ten redirects, the peer's
// certificate and host name verified against the system's trusted roots
// (never roots named by the environment), names resolved by base/resolve,
// and the body streamed to a handler.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/resolve.hpp"

namespace qor::net {

// Receives one response. Begin is called once with the final status code
// before any body byte (also for an empty body); an error from Begin or Write
// ends the transfer and is returned by Get unchanged.
class BodyHandler {
 public:
  virtual ~BodyHandler() = default;
  virtual Status Begin(long status) = 0;
  virtual Status Write(std::string_view chunk) = 0;
};

struct HttpFailure {
  Error error;
  bool transport = false;  // the exchange itself failed (no handler error)
};

// An HTTP proxy reached with CONNECT: the TLS session, and the check of the
// peer's certificate, stay end to end. Basic credentials when given.
struct HttpProxy {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
};

struct HttpClient {
  // The whole exchange, redirects included.
  std::chrono::milliseconds timeout{30000};
  // Each connection (TCP and TLS handshake), within the overall limit.
  std::chrono::milliseconds connect_timeout{30000};
  // Trust only this PEM bundle instead of the system's roots (tests).
  std::string ca_file;
  // Where names are looked up (tests point it at their own files).
  ResolverConfig resolver;
  // Schemes allowed for the request and for every redirect ("https", "http,https").
  std::string protocols = "https";
  // The exact size the body must have, when known beforehand: a
  // Content-Length that disagrees is refused before any body byte, and the
  // transfer ends as soon as more arrives.
  std::optional<std::uint64_t> body_size;

  // Through this proxy instead of a direct connection; none unless set
  // (`check`'s registry probe sets the one the environment names).
  std::optional<HttpProxy> proxy;

  std::expected<void, HttpFailure> Get(const std::string& url, BodyHandler& handler) const;
};

}  // namespace qor::net
