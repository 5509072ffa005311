#pragma once
// Replaces the running qorctl executable with a newer published build: reads
// the download server's manifest and its detached Ed25519 signature, refuses
// the manifest unless the signature verifies with one of the public keys
// compiled into this build, unless every field has the form a release writes
// (an https address, a lower-case digest, a creation time not later than
// this host's clock), unless it is at least as recent as the newest one
// accepted before and unless it names a newer version, downloads exactly the
// signed number of bytes next to the installed executable, checks their
// SHA-256 digest, keeps a rollback copy (or stops), swaps the files, and puts
// the old file back unless the new one runs. The creation time is remembered
// only from a manifest that passed all of this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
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
// The longest download address a manifest may name.
inline constexpr std::size_t kMaxURLBytes = 2048;
// How far a manifest's creation time may run ahead of this host's clock
// (clocks a little apart); anything later is refused and never remembered.
inline constexpr std::chrono::seconds kMaxClockSkew{300};
// The years a creation time may name.
inline constexpr int kMinCreatedYear = 2000;
inline constexpr int kMaxCreatedYear = 2099;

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
// not in UTC seconds or outside kMinCreatedYear..kMaxCreatedYear, size out
// of bounds, an address that is not a plain https one, a digest that is not
// 64 lower-case hex digits). Everything here is checked before any download.
Status ValidateVersionInfo(const VersionInfo& info);

// A build identity, v<major>.<minor>.<patch>[-<n>-g<hash>]: releases are
// ordered by the four numbers (n commits after the tag, 0 when absent); the
// hash is 1 to 40 lower-case letters and digits.
struct BuildVersion {
  std::uint64_t major = 0, minor = 0, patch = 0, commits = 0;
  auto operator<=>(const BuildVersion&) const = default;
};
std::optional<BuildVersion> ParseBuildVersion(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since the epoch, the year within
// kMinCreatedYear..kMaxCreatedYear; nullopt for any other form.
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
  std::string state_dir = base::HostPaths{}.StateDir();
  // An older published version is installed (with a warning) only when set.
  bool allow_downgrade = false;
  // Runs the new executable once after the swap; the real runner when null.
  base::ProcessRunner* runner = nullptr;
  // The new executable's one run, within what is left of the update.
  std::chrono::milliseconds start_timeout{30000};
  // The whole check: the manifest and its signature, redirects included.
  std::chrono::milliseconds check_timeout{30000};
  // The whole update: the check (within its own limit too), the download and
  // everything up to the new executable's run.
  std::chrono::milliseconds update_timeout{300000};
  // Whose "now" a creation time is compared with; the system's when null.
  base::Clock* clock = nullptr;
  // The running executable (resolved through every link), and the installed
  // location used when that one cannot be resolved.
  std::string self_exe = "/proc/self/exe";
  std::string fallback_exe = kFallbackExecutable;
  // Called at points of the update ("downloaded": the new file verified,
  // before the rollback copy; "before-swap", "after-swap"); for tests.
  std::function<void(std::string_view stage, const std::string& target)> on_stage;
};

class Updater {
 public:
  // Records to `logger`, which must outlive the updater.
  Updater(std::string current_version, log::Logger& logger, UpdaterOptions opts);

  // Fetches the manifest and its signature (within check_timeout for both),
  // verifies the signature and the fields, checks the manifest is not newer
  // than this host's clock nor older than the newest accepted before, and
  // tells whether a newer version is published. Its creation time is then
  // recorded as the newest unless it names an older version.
  Result<CheckResult> Check() const;
  // Installs the published build when the check finds a newer version (or an
  // older one with allow_downgrade), all within update_timeout, and records
  // the manifest's creation time once the new build is in place and runs
  // (or when it is the running version already). One update at a time: a
  // second one fails at once while the first holds the lock.
  Result<UpdateResult> Update() const;

  const std::string& currentVersion() const { return current_; }

  // The steps of an update, usable on their own. fetchVersionInfo returns
  // only a manifest whose signature verified and whose fields passed
  // ValidateVersionInfo, both requests done by `deadline`.
  using Deadline = std::chrono::steady_clock::time_point;
  Result<VersionInfo> fetchVersionInfo(Deadline deadline) const;
  // Downloads `url` into a new file `dest` (mode 0600), checks its length
  // and digest on that same open file and makes it executable, by `deadline`.
  Status download(const std::string& url, const std::string& dest, std::uint64_t size, const std::string& sha256,
                  Deadline deadline) const;
  Status verifySHA256(const std::string& path, const std::string& expected) const;
  net::HttpClient httpClient(std::chrono::milliseconds timeout) const;
  // The file to replace: the running executable with its links resolved.
  Result<std::string> targetPath() const;
  // Refuses a manifest created later than this host's clock allows, or
  // before the newest one accepted so far. Records nothing.
  Status checkFreshness(const VersionInfo& info) const;
  // Records the manifest's creation time as the newest accepted (a regular
  // file of mode 0600, never written through a link); unchanged when it is
  // not newer than the recorded one.
  Status recordCreated(const VersionInfo& info) const;
  // Runs `path version` within `timeout`: it must start and report `version`.
  Status checkStarts(const std::string& path, const std::string& version, std::chrono::milliseconds timeout) const;

 private:
  // Fetch, verification and freshness by `deadline`; `limit` names the
  // limit in messages.
  Result<CheckResult> check(Deadline deadline, std::chrono::milliseconds limit, std::string_view what) const;
  // The newest creation time recorded, when there is one to go by (none
  // for no record, or for one later than this host's clock allows), and
  // whether the file is exactly as recordCreated writes it.
  struct Record {
    std::optional<std::int64_t> newest;
    bool sound = false;
    std::string ignored;  // a time later than the clock allows, not gone by
  };
  Result<Record> readRecord() const;
  std::int64_t now() const;

  std::string current_;
  log::Logger* logger_;
  UpdaterOptions opts_;
};

Updater NewUpdater(std::string current_version, log::Logger& logger);
Updater NewUpdater(std::string current_version, log::Logger& logger, UpdaterOptions opts);

}  // namespace qor::selfupdate
