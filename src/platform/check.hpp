#pragma once
// The outcome of the host and configuration checks an installation needs
// (`qorctl check`, the start of `install`, the support bundle's analysis).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "docker/swarm.hpp"
#include "platform/check_proxy.hpp"

namespace qor::platform {

enum class CheckLevel { Ok, Warn, Fail };

// The word shown in the table and in JSON: "ok", "aviso" or "falha".
inline std::string_view CheckLevelWord(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return "ok";
    case CheckLevel::Warn: return "aviso";
    case CheckLevel::Fail: return "falha";
  }
  return "falha";
}

// The level as `check --json` names it for programs: "ok", "warn", "fail".
inline std::string_view CheckLevelID(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return "ok";
    case CheckLevel::Warn: return "warn";
    case CheckLevel::Fail: return "fail";
  }
  return "fail";
}

// One line of the check table: what was checked, how it went and why.
// `id` names the check for programs and stays the same from version to
// version ("port.http", "registry.dns"); `name` is the operator's text and
// may carry details ("porta http 80").
struct CheckResult {
  std::string name;
  CheckLevel level = CheckLevel::Ok;
  std::string reason;
  std::string id;
};

using CheckResults = std::vector<CheckResult>;

// Free room of one file system.
struct DiskSpace {
  uint64_t free_bytes = 0;  // available to an unprivileged writer
  uint64_t total_bytes = 0;
};

// Everything the checks ask the host besides the commands they run (those go
// through the context's process runner). Each member has a real default
// (RealProbes); tests replace the ones they exercise.
struct HostProbes {
  std::function<unsigned()> effective_uid;
  // The file system holding `path` (statfs).
  std::function<Result<DiskSpace>(const std::string& path)> disk_space;
  // The text of /proc/meminfo.
  std::function<Result<std::string>()> meminfo;
  // Processors this process may run on.
  std::function<unsigned()> cpu_count;
  // Whether a TCP listener could take `port` on every address: true when
  // free, false when another program holds it; an error when it cannot tell.
  std::function<Result<bool>(int port)> port_free;
  // Resolves a host name, giving up after `limit`.
  std::function<Status(const std::string& host, std::chrono::milliseconds limit)> resolve;
  // Opens and closes a TCP connection, giving up after `limit`.
  std::function<Status(const std::string& host, int64_t port, std::chrono::milliseconds limit)> tcp_connect;
  // An HTTPS GET with the peer's certificate verified; the status code of
  // the answer, whatever it is.
  std::function<Result<long>(const std::string& url, std::chrono::milliseconds limit)> https_status;
  // The same through an HTTP proxy (a CONNECT tunnel; the TLS session and
  // its verification stay end to end).
  std::function<Result<long>(const std::string& url, std::chrono::milliseconds limit, const Proxy& proxy)>
      https_status_via;
  // The environment the proxy settings come from (HTTPS_PROXY, NO_PROXY);
  // empty: no proxy.
  EnvLookup env;
};

HostProbes RealProbes();

// Minimums the checks hold the host to.
inline constexpr const char* kMinDockerVersion = "20.10";
inline constexpr const char* kMinComposeVersion = "2.0";
inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// Free room: below the first a line fails, below the second it warns.
inline constexpr uint64_t kQorDiskFail = 2 * kGiB;
inline constexpr uint64_t kQorDiskWarn = 10 * kGiB;
inline constexpr uint64_t kDockerDiskFail = 10 * kGiB;
inline constexpr uint64_t kDockerDiskWarn = 30 * kGiB;
inline constexpr std::chrono::milliseconds kConnectCheckLimit{3000};
inline constexpr std::chrono::milliseconds kRegistryCheckLimit{10000};

// Memory and processors a set of stacks asks for: the sum over the stacks.
struct Requirement {
  uint64_t memory_bytes = 0;
  unsigned cores = 0;
};
Requirement RequirementOf(const std::vector<std::string>& stacks);

// The stacks a component word stands for: "full" the whole platform, any
// word an operator may type for a stack that stack, empty the stacks
// installed under ctx.paths (their Compose files), or the whole platform on
// a host with none. An unknown word is an error.
Result<std::vector<std::string>> StacksForComponent(const base::Context& ctx, const std::string& component);

// Every check an installation of `component` (as StacksForComponent reads
// it) needs, in a fixed order. The external services, ports and registry
// come from `cfg`.
CheckResults RunChecks(base::Context& ctx, const config::Config& cfg, const std::string& component);
CheckResults RunChecks(base::Context& ctx, const config::Config& cfg, const std::string& component,
                       const HostProbes& probes);

// ---- Swarm (platform.orchestrator: swarm) ----
// RunChecks ends with these two lines when the worker tier runs on Swarm.

// Why the worker tier cannot be run from this engine (not in a Swarm, not a
// manager, locked, ...), ending in the command that fixes it; empty on an
// active manager.
std::string SwarmManagerProblem(const docker::SwarmInfo& info);
// "swarm" (swarm.manager): whether this host is an active Swarm manager.
CheckResult SwarmManagerLine(const Result<docker::SwarmInfo>& info);
// "nos worker" (swarm.workers): how many nodes carry the worker label and
// how many of them are ready; fails with the command to run when none is.
CheckResult SwarmWorkersLine(const Result<std::vector<docker::SwarmNode>>& nodes);

// The configuration file at `path` holds every secret of the platform: a
// file others may read (group or world bits) fails; a missing one passes
// (it is created private).
CheckResult ConfigFileCheck(const std::string& path);

bool AnyFailed(const CheckResults& results);
// The lines that failed, one "  - name: reason" each.
std::string FailureList(const CheckResults& results);
// The aligned table: VERIFICACAO, ESTADO, MOTIVO; the state coloured when
// `colour` (widths are measured without the codes).
std::string CheckTable(const CheckResults& results, bool colour);
// One JSON document: {"ok": bool, "failures": n, "warnings": n, "stacks": [...],
// "checks": [{"id", "level", "name", "level_text", "reason"}...]}.
std::string CheckJSON(const CheckResults& results, const std::vector<std::string>& stacks);

}  // namespace qor::platform
