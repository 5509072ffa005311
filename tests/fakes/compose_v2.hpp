#pragma once
// Compose v2, the implementation operators run as `docker compose`, unpacked
// into the source tree by scripts/deps. Without a Docker CLI around it, the
// plugin runs on its own: `<plugin> -p <project> -f <file> config`.

#include <unistd.h>

#include <string>
#include <vector>

#ifndef QOR_COMPOSE_V2
#error "QOR_COMPOSE_V2 names the Compose v2 program (set by the build)"
#endif

namespace qor::testing {

inline std::string ComposeV2() { return QOR_COMPOSE_V2; }

inline bool HaveComposeV2() { return ::access(QOR_COMPOSE_V2, X_OK) == 0; }

inline const std::string kNoComposeV2 =
    std::string("Compose v2 not found at ") + QOR_COMPOSE_V2 + " (scripts/deps fetches it)";

// What `docker compose -p <project> -f <file> config` runs.
inline std::vector<std::string> ComposeConfigArgv(const std::string& project, const std::string& file) {
  return {ComposeV2(), "-p", project, "-f", file, "config"};
}

}  // namespace qor::testing
