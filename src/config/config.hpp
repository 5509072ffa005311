#pragma once
// The configuration record mirroring /opt/qor/etc/qor.yml, its defaults, the
// fixed directory layout, and reading, writing and validating the file.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qor::config {

// "local" or "external"; compared exactly.
using InfraMode = std::string;
inline constexpr const char* kModeLocal = "local";
inline constexpr const char* kModeExternal = "external";

struct InfraServiceConfig {
  InfraMode Mode;
  std::string Host;
  int64_t Port = 0;
  std::string Name;
  std::string User;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  bool operator==(const InfraServiceConfig&) const = default;
};

struct CryptConfig {
  std::string Key;
  bool operator==(const CryptConfig&) const = default;
};

// platform.orchestrator: "compose" or "swarm"; compared exactly.
inline constexpr const char* kOrchestratorCompose = "compose";
inline constexpr const char* kOrchestratorSwarm = "swarm";

struct PlatformConfig {
  std::string ImageTag;
  // host[:port][/path]; empty reads as kDefaultImageRegistry (files written
  // before the key existed).
  std::string Registry;
  std::string VulnDBAPIURL;
  // How the worker tier runs: kOrchestratorCompose (one Compose project per
  // host) or kOrchestratorSwarm. A file without the key reads as Compose.
  std::string Orchestrator = kOrchestratorCompose;
  bool operator==(const PlatformConfig&) const = default;
};

struct TenantConfig {
  std::string Slug;
  std::string AdminUser;
  std::string AdminPassword;
  bool operator==(const TenantConfig&) const = default;
};

struct ManagerConfig {
  std::string BalancerURL;
  std::string NodeURL;
  int64_t Threads = 0;
  int64_t HTTPPort = 0;
  int64_t HTTPSPort = 0;
  bool operator==(const ManagerConfig&) const = default;
};

struct WorkerConfig {
  std::string ConsoleURL;
  std::string ConsoleUUIDServer;
  int64_t WorkThreads = 0;
  int64_t SelfThreads = 0;
  // Tasks of the worker service under Swarm; a file without the key reads as 1.
  int64_t Replicas = 1;
  bool operator==(const WorkerConfig&) const = default;
};

struct AlertReportConfig {
  int64_t Threads = 0;
  bool operator==(const AlertReportConfig&) const = default;
};

struct ServicesConfig {
  InfraServiceConfig ManagerDB;
  InfraServiceConfig ManagerRedis;
  InfraServiceConfig ManagerMinio;
  InfraServiceConfig WorkerDB;
  InfraServiceConfig WorkerRedis;
  InfraServiceConfig AlertRedis;
  bool operator==(const ServicesConfig&) const = default;
};

struct Config {
  std::string Version;
  CryptConfig Crypt;
  PlatformConfig Platform;
  TenantConfig Tenant;
  ManagerConfig Manager;
  WorkerConfig Worker;
  AlertReportConfig AlertReport;
  ServicesConfig Services;
  bool operator==(const Config&) const = default;
};

// The tool's own fixed layout.
// The platform's own directories below /opt/qor (base::HostPaths derives them).
struct Paths {
  std::string Base;
  std::string Config;
  std::string Bin;
  std::string Backup;
  std::string Tmp;
  std::string Log;
};

Paths DefaultPaths();
// The same layout below another base directory than /opt/qor.
Paths PathsUnder(const std::string& base);
std::string DefaultConfigPath();

// The HTTPS base URL of the vulnerability-database service (default of platform.vulndb_api_url).
inline constexpr const char* kDefaultVulnDBAPIURL = "https://vulndb.qorvane.io";

Config NewDefault();

// Where the platform's own images come from (default of platform.registry),
// and the repository namespace of those images below it.
inline constexpr std::string_view kDefaultImageRegistry = "registry.qorvane.io";
inline constexpr std::string_view kImageNamespace = "qorvane";
inline constexpr size_t kMaxRegistryLength = 200;

// The registry the configuration names: platform.registry, or the default
// when the file has none.
std::string ImageRegistry(const Config& cfg);
// "<registry>/qorvane/<name>:<image tag>": one of the platform's own images
// as every Compose file and the upgrade name it.
std::string PlatformImage(const Config& cfg, std::string_view name);

// platform.registry split up: a host name or address, an optional port and
// an optional repository path below which the images live.
struct RegistryAddress {
  std::string Host;  // without the brackets of an IPv6 address
  int Port = 0;      // 0: none given
  std::string Path;  // "" or "mirror/qor"
  bool IPv6 = false;
  // localhost, 127.0.0.0/8 or ::1: Docker talks plain HTTP to such a
  // registry when it does not answer over TLS.
  bool Loopback() const;
  // host[:port] as an URL or an image name writes it.
  std::string Authority() const;
};
// Checks `text` as host[:port][/path] that Docker takes for a registry (a
// name without a dot or port would be read as a Docker Hub account).
Result<RegistryAddress> ParseRegistry(std::string_view text);
Status ValidateRegistry(std::string_view text);

// The tenant's domain: its slug under the reserved localhost top-level domain.
inline constexpr const char* kTenantDomainSuffix = ".qor.localhost";
inline std::string TenantDomain(const std::string& slug) { return slug + kTenantDomainSuffix; }

// The configuration file does not exist (the platform was never installed,
// or --config names another path). Load's error wraps it: err.Is(ErrNotFound()).
const Error& ErrNotFound();
// The configuration file's permission bits whenever this tool writes it.
inline constexpr mode_t kFileMode = 0600;
// Sets the file at `path` (followed through links) to kFileMode when it is a
// regular file with other bits; nothing when it does not exist.
Status RestrictFileMode(const std::string& path);
Result<Config> Load(const std::string& path);
Status Save(const Config& cfg, const std::string& path);
// Where config set keeps the file it replaced: the path with ".prev".
std::string PreviousPath(const std::string& path);
// Writes `text` (the file as it was before a change) to PreviousPath(path):
// always kFileMode and this process's own, through the atomic writer, a
// link at that name replaced rather than followed.
Status SavePrevious(std::string_view text, const std::string& path);
// The whole record checked at once: one error listing every problem found
// ("erros de validacao:" and one "  - ..." line each), in a fixed order.
Status Validate(const Config& cfg);
// Every problem Validate reports, one text each (empty: the record is valid).
std::vector<std::string> Problems(const Config& cfg);
// The error Validate gives for a list of problems.
Error ProblemsError(const std::vector<std::string>& problems);
Status validateURL(const std::string& text);
Status validatePort(int64_t port);
// A Docker image tag: letters, digits, '_', '.' and '-', at most
// kMaxImageTagLength characters, not starting with '.' or '-'.
inline constexpr size_t kMaxImageTagLength = 128;
Status ValidateImageTag(std::string_view tag);
bool Exists(const std::string& path);

// YAML text of the record in the file's layout.
Result<std::string> Marshal(const Config& cfg);
// The same text with every secret masked, as config show writes it; the
// masked crypt.key is plain wherever the reader takes it so
// ("key: 01234567...").
Result<std::string> MarshalMasked(const Config& cfg);

// Dotted-key editing (config set). A failed call leaves the record unchanged.
Status SetField(Config& cfg, const std::string& key, const std::string& value);
// The non-empty dot-separated parts of a key ("..a..b." gives a, b).
std::vector<std::string> SplitKey(const std::string& key);

// The six infrastructure services in catalogue order, by YAML key.
struct ServiceEntry {
  const char* key;  // "manager_db"
  InfraServiceConfig ServicesConfig::*field;
};
inline constexpr ServiceEntry kServiceCatalogue[] = {
    {"manager_db", &ServicesConfig::ManagerDB},       {"manager_redis", &ServicesConfig::ManagerRedis},
    {"manager_minio", &ServicesConfig::ManagerMinio}, {"worker_db", &ServicesConfig::WorkerDB},
    {"worker_redis", &ServicesConfig::WorkerRedis},   {"alert_redis", &ServicesConfig::AlertRedis},
};
// The member of the service named `key` ("manager_db"), or null.
inline InfraServiceConfig ServicesConfig::*ServiceField(std::string_view key) {
  for (const auto& e : kServiceCatalogue) {
    if (e.key == key) return e.field;
  }
  return nullptr;
}

// ---- The keys of the file ----

enum class KeyKind { Text, Integer };

// One key of the configuration file: its dotted name, the member of the
// record it names, its kind, whether it is a secret, and how the tool treats
// it. Keys() lists every key in the file's order; reading and writing the
// file, config set/get/show, shell completion, the help of config set and
// the masking of secrets all go through it. Adding a key is one row there
// (keys.cpp) and the record's member.
struct Key {
  std::string name;  // "services.manager_db.password"
  KeyKind kind = KeyKind::Text;
  bool secret = false;        // never shown: crypt.key, passwords, secret keys
  bool prefix_shown = false;  // a secret config show/set show by its first characters (crypt.key)
  bool settable = true;       // config set changes it (version it does not)
  // config set changes it only until the tenant exists (tenant.*): once a
  // stack that creates or joins the tenant is installed, the key is fixed.
  bool until_tenant = false;
  // Left out of the file when it holds what a file without it reads as:
  // the record's own default (empty for a text without one). config show
  // still shows such a key unless it is an empty text.
  bool omit_empty = false;
  // Checks a value before config set stores it; nullptr: any value of the kind.
  Status (*check)(const std::string& value) = nullptr;
  std::function<std::string*(Config&)> text;  // KeyKind::Text
  std::function<int64_t*(Config&)> number;    // KeyKind::Integer

  std::string& Text(Config& c) const { return *text(c); }
  const std::string& Text(const Config& c) const { return *text(const_cast<Config&>(c)); }
  int64_t& Number(Config& c) const { return *number(c); }
  int64_t Number(const Config& c) const { return *number(const_cast<Config&>(c)); }
};

// Every key of the file, in the file's order.
const std::vector<Key>& Keys();
// The key named exactly `name` ("manager.threads"), or nullptr.
const Key* FindKey(std::string_view name);
// The key config set changes for `key` as typed (dots as SplitKey reads them,
// parts beyond the key ignored), or why there is none.
Result<const Key*> FindSettableKey(const std::string& key);
// The record type a mapping of the file is read into ("" is the file itself,
// "services.manager_db" a service), as the reader's messages name it.
std::string SectionType(std::string_view path);
// Every key SetField accepts, in the order of the file (shell completion).
std::vector<std::string> SettableKeys();
// Every key of the file in file order (config get, shell completion).
std::vector<std::string> GettableKeys();
// The settable keys as the help of config set lists them: one line per
// section, each starting with two blanks and ending in a line break.
std::string SettableKeysHelp();

// The form of crypt.key the tool generates and the only one config set
// takes: kCryptKeyLength lower-case hexadecimal characters (32 random bytes).
inline constexpr size_t kCryptKeyLength = 64;
bool IsGeneratedCryptKey(std::string_view key);

// The first C0 control character or DEL in `text`, if any. No value of the
// file may hold one: a line break would end a line of every .env file,
// log record and listing the value is written to.
std::optional<unsigned char> ControlCharacter(std::string_view text);
// The error config set gives for such a value (without the value).
Status CheckNoControlCharacters(std::string_view value);
// Where `text` stops being valid UTF-8 (a stray or cut-short sequence, an
// overlong form, a surrogate, a code point past U+10FFFF), if it does.
std::optional<size_t> InvalidUTF8(std::string_view text);
// The error config set gives for such a value (without the value): the
// files and listings that show it are UTF-8.
Status CheckUTF8(std::string_view value);

// One YAML scalar as the writer puts it: plain where a reader gives the same
// text back, otherwise double-quoted with escapes.
std::string FormatScalar(std::string_view text);

// Decimal integer with optional sign that fits 64 bits; the error names the
// text ("\"abc\" nao e um numero inteiro").
Result<int64_t> ParseInt64(const std::string& text);

// ---- Secrets ----
// One rule for what is secret, used by every display of the configuration
// (config show/get/set), by the diff apply shows and by the support bundle.

// What every masked secret is shown as.
inline constexpr const char* kMaskedSecret = "********";
// Known secret values shorter than this are not masked inside other texts
// (replacing them everywhere would garble every line); the key and name
// rules still mask them where they are assigned.
inline constexpr size_t kMinMaskedValue = 4;

// True for a key or variable name that holds a secret. Lower-cased, the name
// contains "pass", "secret", "token", "auth" or "private", or "key" other
// than as part of "access_key" (the public half of a key pair, shown as
// config show shows it). Applied to a whole line, it tells whether the line
// names a secret anywhere.
bool IsSecretName(std::string_view name);

// The credentials of one URL inside a text: the user information between
// "scheme://" and the last '@' of the authority.
struct URLCredentials {
  size_t start = 0;                       // first byte after "://"
  size_t size = 0;                        // up to the '@', not included
  size_t colon = std::string_view::npos;  // first ':' inside, relative to start
  // The secret part: the password, or the whole of it when it has no ':' (a token).
  std::string_view Secret(std::string_view text) const;
};
// Every URL with credentials in `text`, in order. The authority ends at the
// path, query or fragment, or at a character that cannot be part of a URL
// written in running text (blanks, quotes, angle brackets, backquote).
std::vector<URLCredentials> FindURLCredentials(std::string_view text);
// The text with the credentials of every URL in it masked: the user and the
// password each become kMaskedSecret ("https://********:********@host/").
// Text without credentials is returned as it is.
std::string MaskURLCredentials(std::string_view text);

// Every secret value of the record: the values of its secret keys and the
// secret parts of the credentials inside its other texts. No empty entry, no
// repeat, longest first.
std::vector<std::string> Secrets(const Config& cfg);
// `text` with every occurrence of each of `secrets` replaced by `mask`;
// occurrences that overlap are replaced by one mask together.
std::string ReplaceSecrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::string_view mask = kMaskedSecret);

// crypt.key shown by its first eight characters and "..."; kMaskedSecret when
// that would be (nearly) the whole key.
std::string MaskCryptKey(const std::string& key);
// One value as the configuration's displays show it: a secret masked (empty
// stays empty), any other text with every known secret of `secrets` of at
// least kMinMaskedValue characters and every URL credential masked.
std::string MaskedValue(const Key& key, std::string_view value, const std::vector<std::string>& secrets);
// A copy of the record with every text as MaskedValue shows it.
Config Masked(const Config& cfg);

}  // namespace qor::config
