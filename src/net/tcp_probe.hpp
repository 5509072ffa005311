#pragma once
// The TCP connection test: the wizard's check of an external database or
// MinIO, and `check`'s probes of the configured services.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace qor::net {

// Opens (and closes at once) a TCP connection to host:port, giving up after
// `limit`. The name goes through the program's own resolver and every address
// it gives is tried in turn. IPv6 addresses are written in brackets in the
// error ("conexao falhou em [::1]:5432: ...").
Status TestTCPConnection(const std::string& host, int64_t port, std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kConnectLimit{5000};

}  // namespace qor::net
