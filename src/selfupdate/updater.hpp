#pragma once
// Replaces the running qorctl executable with the newest published build:
// reads the download server's manifest and its detached Ed25519 signature,
// refuses the manifest unless the signature verifies with the public key
// compiled into this build, downloads the named executable next to the
// installed one, checks its SHA-256 digest, swaps the files keeping a
// rollback copy and checks the installed file again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "selfupdate/http.hpp"

// The manifest address is fixed when the program is built; override with
// -DQOR_UPDATE_MANIFEST_URL='"https://host/qorctl-latest.json"'.
#ifndef QOR_UPDATE_MANIFEST_URL
#define QOR_UPDATE_MANIFEST_URL "https://downloads.qor-platform.example/qorctl-latest.json"
#endif

namespace qor::build {
// The release public key (PEM, Ed25519) this build trusts for update
// manifests, generated from the build setting; empty in a build made without
// one, which then refuses every update.
extern const char* const kUpdatePublicKey;
}  // namespace qor::build

namespace qor::selfupdate {

inline constexpr const char* kManifestURL = QOR_UPDATE_MANIFEST_URL;
// Where qorctl is installed when the running executable cannot be named.
inline constexpr const char* kFallbackExecutable = "/usr/local/bin/qorctl";
// A download smaller than this cannot be a qorctl build.
inline constexpr std::int64_t kMinDownloadBytes = 1048576;
// The manifest's signature is published next to it under this suffix: the
// 64 bytes of an Ed25519 signature over the manifest file exactly as served.
inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr std::size_t kSignatureBytes = 64;
// A manifest is a few hundred bytes; anything much larger is refused unread.
inline constexpr std::size_t kMaxManifestBytes = 65536;

// The manifest record: {"version": ..., "url": ..., "sha256": ...}.
struct VersionInfo {
  std::string Version;
  std::string URL;
  std::string SHA256;
};

// Checks `signature` (raw Ed25519, 64 bytes) over exactly `manifest` with
// `public_key_pem`. An empty key means this build has none: nothing verifies.
Status VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string_view public_key_pem);

// Decodes the first JSON value of `body` into a VersionInfo: keys matched
// without regard to letter case, other keys ignored, missing keys left empty.
Result<VersionInfo> DecodeVersionInfo(std::string_view body);

struct CheckResult {
  VersionInfo info;
  bool available = false;  // the manifest names a version other than ours
};

// Settings of an updater. The defaults are the program's; tests replace the
// address, the trusted roots, the time limits and the executable's location.
struct UpdaterOptions {
  std::string manifest_url = kManifestURL;
  std::string ca_file;  // empty: the system's trusted roots
  // The public key manifests must be signed for (PEM); empty refuses all.
  std::string public_key = build::kUpdatePublicKey;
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

  // Fetches the manifest and its signature, verifies the signature and tells
  // whether another version is published.
  Result<CheckResult> Check() const;
  // Installs the published build when Check reports another version.
  Result<VersionInfo> Update() const;

  const std::string& currentVersion() const { return current_; }

  // The steps of an update, usable on their own. fetchVersionInfo returns
  // only a manifest whose signature verified.
  Result<VersionInfo> fetchVersionInfo() const;
  Status download(const std::string& url, const std::string& dest) const;
  Status verifySHA256(const std::string& path, const std::string& expected) const;
  HttpClient httpClient(std::chrono::milliseconds timeout) const;
  // The file to replace: the running executable with its links resolved.
  Result<std::string> targetPath() const;

 private:
  std::string current_;
  log::Logger* logger_;
  UpdaterOptions opts_;
};

Updater NewUpdater(std::string current_version, log::Logger& logger);
Updater NewUpdater(std::string current_version, log::Logger& logger, UpdaterOptions opts);

// SHA-256 of a file as 64 lower-case hex digits, read in a stream.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace qor::selfupdate
