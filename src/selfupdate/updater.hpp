#pragma once
// Replaces the running qorctl executable with a newer published build: reads
// the download server's manifest and its detached Ed25519 signature, refuses
// the manifest unless the signature verifies with one of the public keys
// compiled into this build, unless it is at least as recent as the newest
// one accepted before and unless it names a newer version, downloads exactly
// the signed number of bytes next to the installed executable, checks their
// SHA-256 digest, swaps the files keeping a rollback copy, and puts the old
// file back unless the new one runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "net/http.hpp"

// The manifest address is fixed when the program is built; override with
// -DQOR_UPDATE_MANIFEST_URL='"https://host/qorctl-latest.json"'.
#ifndef QOR_UPDATE_MANIFEST_URL
#define QOR_UPDATE_MANIFEST_URL "https://downloads.qor-platform.example/qorctl-latest.json"
#endif

namespace qor::build {
// The release public keys (PEM, Ed25519) this build trusts for update
// manifests, generated from the build settings: the current key, and the
// next one announced ahead of a key change (empty when none). A build made
// without a current key refuses every update.
extern const char* const kUpdatePublicKey;
extern const char* const kUpdateNextPublicKey;
}  // namespace qor::build

namespace qor::selfupdate {

inline constexpr const char* kManifestURL = QOR_UPDATE_MANIFEST_URL;
// Where qorctl is installed when the running executable cannot be named.
inline constexpr const char* kFallbackExecutable = "/usr/local/bin/qorctl";
// A signed size outside these bounds cannot be a qorctl build.
inline constexpr std::uint64_t kMinDownloadBytes = 1048576;
inline constexpr std::uint64_t kMaxDownloadBytes = 1073741824;
// The manifest's signature is published next to it under this suffix: the
// 64 bytes of an Ed25519 signature over the manifest file exactly as served.
inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr std::size_t kSignatureBytes = 64;
// A manifest is a few hundred bytes; anything much larger is refused unread.
inline constexpr std::size_t kMaxManifestBytes = 65536;

// The manifest record: {"version", "created", "size", "url", "sha256"}.
struct VersionInfo {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Created;                // "2026-05-04T10:20:30Z", when the release was signed
  std::optional<std::uint64_t> Size;  // the executable's exact length in bytes
};

// Checks `signature` (raw Ed25519, 64 bytes) over exactly `manifest` with
// `public_key_pem`. An empty key means this build has none: nothing verifies.
Status VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string_view public_key_pem);
// The same with each of `public_keys` (empty ones skipped): one that
// verifies is enough.
Status VerifyManifestSignature(std::string_view manifest, std::string_view signature,
                               const std::vector<std::string>& public_keys);

// Decodes the first JSON value of `body` into a VersionInfo: keys matched
// without regard to letter case, other keys ignored, missing keys left empty.
Result<VersionInfo> DecodeVersionInfo(std::string_view body);

// Refuses a manifest that misses a field or whose fields cannot be what a
// release writes (version outside the build identity form, creation time
// not in UTC seconds, size out of bounds).
Status ValidateVersionInfo(const VersionInfo& info);

// A build identity, v<major>.<minor>.<patch>[-<n>-g<hash>]: releases are
// ordered by the four numbers (n commits after the tag, 0 when absent).
struct BuildVersion {
  std::uint64_t major = 0, minor = 0, patch = 0, commits = 0;
  auto operator<=>(const BuildVersion&) const = default;
};
std::optional<BuildVersion> ParseBuildVersion(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since the epoch; nullopt for any other form.
std::optional<std::int64_t> ParseCreated(std::string_view text);

struct CheckResult {
  VersionInfo info;
  bool available = false;  // the manifest names a newer version than ours
  bool older = false;      // it names an older one
};

struct UpdateResult {
  VersionInfo info;        // the manifest's record
  bool installed = false;  // its build replaced the running one
};

// Where an updater keeps what outlives one run.
inline constexpr const char* kStateDir = "/opt/qor/var";
// Holds the creation time of the newest manifest ever accepted.
inline constexpr const char* kCreatedFile = "qorctl-update-created";
// Held (flock) for the whole of an update.
inline constexpr const char* kLockFile = "qorctl-update.lock";

// Settings of an updater. The defaults are the program's; tests replace the
// address, the trusted roots, the time limits and the executable's location.
struct UpdaterOptions {
  std::string manifest_url = kManifestURL;
  std::string ca_file;  // empty: the system's trusted roots
  // The public keys a manifest may be signed with (PEM); none refuses all.
  std::vector<std::string> public_keys = {build::kUpdatePublicKey, build::kUpdateNextPublicKey};
  // The newest accepted creation time and the update lock live here.
  std::string state_dir = kStateDir;
  // An older published version is installed (with a warning) only when set.
  bool allow_downgrade = false;
  // Runs the new executable once after the swap; the real runner when null.
  base::ProcessRunner* runner = nullptr;
  std::chrono::milliseconds start_timeout{30000};
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{300000};
  // The running executable (resolved through every link), and the installed
  // location used when that one cannot be resolved.
  std::string self_exe = "/proc/self/exe";
  std::string fallback_exe = kFallbackExecutable;
  // Called at points of the swap ("before-swap", "after-swap"); for tests.
  std::function<void(std::string_view stage, const std::string& target)> on_stage;
};

class Updater {
 public:
  // Records to `logger`, which must outlive the updater.
  Updater(std::string current_version, log::Logger& logger, UpdaterOptions opts);

  // Fetches the manifest and its signature, verifies the signature, checks
  // the manifest is not older than the newest accepted before (and records
  // it as the newest), and tells whether a newer version is published.
  Result<CheckResult> Check() const;
  // Installs the published build when Check reports a newer version (or an
  // older one with allow_downgrade). One update at a time: a second one
  // fails at once while the first holds the lock.
  Result<UpdateResult> Update() const;

  const std::string& currentVersion() const { return current_; }

  // The steps of an update, usable on their own. fetchVersionInfo returns
  // only a manifest whose signature verified.
  Result<VersionInfo> fetchVersionInfo() const;
  Status download(const std::string& url, const std::string& dest, std::uint64_t size) const;
  Status verifySHA256(const std::string& path, const std::string& expected) const;
  net::HttpClient httpClient(std::chrono::milliseconds timeout) const;
  // The file to replace: the running executable with its links resolved.
  Result<std::string> targetPath() const;
  // Refuses a manifest created before the newest one accepted so far, and
  // records a newer one.
  Status checkFreshness(const VersionInfo& info) const;
  // Runs `path version`: it must start and report `version`.
  Status checkStarts(const std::string& path, const std::string& version) const;

 private:
  std::string current_;
  log::Logger* logger_;
  UpdaterOptions opts_;
};

Updater NewUpdater(std::string current_version, log::Logger& logger);
Updater NewUpdater(std::string current_version, log::Logger& logger, UpdaterOptions opts);

}  // namespace qor::selfupdate
