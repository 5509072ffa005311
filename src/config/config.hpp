#pragma once
// The configuration record mirroring /opt/qor/etc/qor.yml, its defaults, the
// fixed directory layout, and reading, writing and validating the file.

#include <cstdint>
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

struct PlatformConfig {
  std::string ImageTag;
  std::string VulnDBAPIURL;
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

// The tenant's domain: its slug under the reserved localhost top-level domain.
inline constexpr const char* kTenantDomainSuffix = ".qor.localhost";
inline std::string TenantDomain(const std::string& slug) { return slug + kTenantDomainSuffix; }

// The configuration file does not exist (the platform was never installed,
// or --config names another path). Load's error wraps it: err.Is(ErrNotFound()).
const Error& ErrNotFound();
Result<Config> Load(const std::string& path);
Status Save(const Config& cfg, const std::string& path);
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

// Dotted-key editing (config set). A failed call leaves the record unchanged.
Status SetField(Config& cfg, const std::string& key, const std::string& value);
// Every key SetField accepts, in the order of the file (shell completion).
std::vector<std::string> SettableKeys();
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

// One YAML scalar as the writer puts it: plain where a reader gives the same
// text back, otherwise double-quoted with escapes.
std::string FormatScalar(std::string_view text);

// Decimal integer with optional sign that fits 64 bits; errors read like
// strconv.ParseInt's ("strconv.ParseInt: parsing \"x\": invalid syntax").
Result<int64_t> ParseInt64(const std::string& text);

// The masked display of secrets shared by config show and config set.
inline constexpr const char* kMaskedSecret = "********";
std::string MaskCryptKey(const std::string& key);
// The text with the credentials of every URL in it masked: the user and the
// password between "scheme://" and "@" each become kMaskedSecret
// ("https://********:********@host/"). Text without credentials is returned
// as it is.
std::string MaskURLCredentials(std::string_view text);
// A copy of the record with every secret masked (crypt.key, tenant and
// service passwords, MinIO secret keys, credentials inside URLs); empty
// values stay empty.
Config Masked(const Config& cfg);

}  // namespace qor::config
