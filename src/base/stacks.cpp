/*
 * Holds a fixed, compile-time table of the deployable stacks and answers lookups on it. Each
 * stack's containers, data services and environment entries sit in small constant arrays, which
 * its row in kStacks ties together with names, resource figures and flags. StackCatalogue keeps no
 * state in the code here: its methods scan kStacks from the top and hand out pointers into it,
 * which stay valid for the whole run and are never owned by the caller. Callers reach the one
 * shared catalogue through Stacks(). A lookup that finds nothing gives a null pointer, or the
 * given text in the case of DisplayName.
 */
#include "base/stacks.hpp"

#include <array>

namespace qor::base {

namespace {

using std::chrono::seconds;

// The ULL suffix makes the products 64 bits wide: 4 * kGiB is 4294967296, which no longer fits in
// 32 bits.
constexpr uint64_t kMiB = 1024ULL * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// ---- database: PostgreSQL and Redis for the Manager, on a host of their own ----

constexpr std::string_view kDatabaseAliases[] = {"db"};
constexpr std::string_view kDatabaseContainers[] = {"qor-database", "qor-database-redis"};
// In each data table the first text repeats a name from the stack's container list, and the second
// is the record that the environment paths name after "services.", as in services.manager_db.name.
// Renaming either means changing both places.
constexpr DataService kDatabaseData[] = {
    {"qor-database", "manager_db", DataKind::Postgres, "database-db"},
    {"qor-database-redis", "manager_redis", DataKind::Redis, ""},
};
// The standalone stacks serve the Manager, so they take its records.
constexpr EnvEntry kDatabaseEnv[] = {
    {"DB_NAME", "services.manager_db.name"},
    {"DB_USER", "services.manager_db.user"},
    {"DB_PASSWORD", "services.manager_db.password"},
    {"REDIS_PASSWORD", "services.manager_redis.password"},
};

// ---- s3: MinIO for the Manager, on a host of its own ----

constexpr std::string_view kS3Aliases[] = {"minio"};
constexpr std::string_view kS3Containers[] = {"qor-s3"};
// The record is manager_minio, the same one kManagerData uses for its own container, so both
// layouts draw on one set of settings.
constexpr DataService kS3Data[] = {{"qor-s3", "manager_minio", DataKind::Minio, "s3-stack"}};
constexpr EnvEntry kS3Env[] = {
    {"MINIO_ACCESS_KEY", "services.manager_minio.access_key"},
    {"MINIO_SECRET_KEY", "services.manager_minio.secret_key"},
    {"MINIO_BUCKET", "services.manager_minio.bucket"},
    {"MINIO_REGION", "services.manager_minio.region"},
};

// ---- manager ----

constexpr std::string_view kManagerContainers[] = {"manager-db",       "manager-redis",    "manager-minio",
                                                   "manager-balancer", "manager-frontend", "manager-task",
                                                   "manager-api"};
constexpr DataService kManagerData[] = {
    {"manager-db", "manager_db", DataKind::Postgres, "manager-db"},
    {"manager-redis", "manager_redis", DataKind::Redis, ""},
    {"manager-minio", "manager_minio", DataKind::Minio, "s3"},
};
// These names must match entries of kManagerContainers. The stacks with a reader list are the ones
// whose environment carries CRYPT_KEY; database and s3 have neither.
constexpr std::string_view kManagerCryptReaders[] = {"manager-api", "manager-task"};
// Unlike the standalone lists, this one also carries the host, port and endpoint of each service,
// because the Manager has to reach them as a client. The credential paths are the same as in
// kDatabaseEnv and kS3Env, so both sides get equal values from one record.
constexpr EnvEntry kManagerEnv[] = {
    {"TENANT_SLUG", "tenant.slug"},
    {"TENANT_ADMIN_USER", "tenant.admin_user"},
    {"TENANT_ADMIN_PASSWORD", "tenant.admin_password"},
    {"IMAGE_TAG", "platform.image_tag"},
    {"VULNDB_API_URL", "platform.vulndb_api_url"},
    {"BALANCER_URL", "manager.balancer_url"},
    {"NODE_URL", "manager.node_url"},
    {"THREADS", "manager.threads"},
    {"HTTP_PORT", "manager.http_port"},
    {"HTTPS_PORT", "manager.https_port"},
    {"CRYPT_KEY", "crypt.key"},
    {"DB_HOST", "services.manager_db.host"},
    {"DB_PORT", "services.manager_db.port"},
    {"DB_NAME", "services.manager_db.name"},
    {"DB_USER", "services.manager_db.user"},
    {"DB_PASSWORD", "services.manager_db.password"},
    {"REDIS_HOST", "services.manager_redis.host"},
    {"REDIS_PORT", "services.manager_redis.port"},
    {"REDIS_PASSWORD", "services.manager_redis.password"},
    {"MINIO_ENDPOINT", "services.manager_minio.endpoint"},
    {"MINIO_ACCESS_KEY", "services.manager_minio.access_key"},
    {"MINIO_SECRET_KEY", "services.manager_minio.secret_key"},
    {"MINIO_BUCKET", "services.manager_minio.bucket"},
    {"MINIO_REGION", "services.manager_minio.region"},
};

// ---- worker ----

constexpr std::string_view kWorkerAliases[] = {"worker"};
constexpr std::string_view kWorkerContainers[] = {"worker-agent-db", "worker-agent-redis", "worker-agent"};
constexpr DataService kWorkerData[] = {
    {"worker-agent-db", "worker_db", DataKind::Postgres, "worker-db"},
    {"worker-agent-redis", "worker_redis", DataKind::Redis, ""},
};
constexpr std::string_view kWorkerCryptReaders[] = {"worker-agent"};
// The DB_ and REDIS_ variable names repeat those of kManagerEnv but point at worker_db and
// worker_redis. A row copied between the two lists needs its path changed, or the worker would be
// given the Manager's database.
constexpr EnvEntry kWorkerEnv[] = {
    {"TENANT_SLUG", "tenant.slug"},
    {"IMAGE_TAG", "platform.image_tag"},
    {"CONSOLE_URL", "worker.console_url"},
    {"CONSOLE_UUID_SERVER", "worker.console_uuid_server"},
    {"WORK_THREADS", "worker.work_threads"},
    {"SELF_THREADS", "worker.self_threads"},
    {"CRYPT_KEY", "crypt.key"},
    {"DB_HOST", "services.worker_db.host"},
    {"DB_PORT", "services.worker_db.port"},
    {"DB_NAME", "services.worker_db.name"},
    {"DB_USER", "services.worker_db.user"},
    {"DB_PASSWORD", "services.worker_db.password"},
    {"REDIS_HOST", "services.worker_redis.host"},
    {"REDIS_PORT", "services.worker_redis.port"},
    {"REDIS_PASSWORD", "services.worker_redis.password"},
};

// ---- alert-report ----

constexpr std::string_view kAlertContainers[] = {"alert-report-redis", "alert-report"};
constexpr DataService kAlertData[] = {{"alert-report-redis", "alert_redis", DataKind::Redis, ""}};
constexpr std::string_view kAlertCryptReaders[] = {"alert-report"};
constexpr EnvEntry kAlertEnv[] = {
    {"IMAGE_TAG", "platform.image_tag"},
    {"THREADS", "alert_report.threads"},
    {"CRYPT_KEY", "crypt.key"},
    {"REDIS_HOST", "services.alert_redis.host"},
    {"REDIS_PORT", "services.alert_redis.port"},
    {"REDIS_PASSWORD", "services.alert_redis.password"},
};

// Row order matters: kOperatorOrder refers to rows by index, All and an empty Resolve return them
// in this order, and searches stop at the first match. A new row therefore needs the array size
// and kOperatorOrder updated too. The list fields refer to the arrays above rather than copying
// them, which works because those arrays live as long as the program. SwarmTier is written out for
// the worker alone; the other rows take its default.
constexpr std::array<StackEntry, 5> kStacks = {{
    {.Stack = "database",
     .ServiceKey = "database",
     .DisplayName = "Database",
     .UnitDescription = "QOR Database (PostgreSQL)",
     .InstallLabel = "Database (PostgreSQL + Redis standalone)",
     .Aliases = kDatabaseAliases,
     .PartOfFull = false,
     .Containers = kDatabaseContainers,
     .Data = kDatabaseData,
     .CryptKeyReaders = {},
     .Standalone = true,
     .Env = kDatabaseEnv,
     .MemoryBytes = 1 * kGiB,
     .Cores = 1,
     .HealthWait = seconds{300},
     .HealthRequired = true,
     .NeedsTenant = false,
     .HostsTenants = false,
     .Balancer = ""},
    {.Stack = "s3",
     .ServiceKey = "s3",
     .DisplayName = "S3 Storage",
     .UnitDescription = "QOR Object Storage (MinIO/S3)",
     .InstallLabel = "S3 Storage (MinIO standalone)",
     .Aliases = kS3Aliases,
     .PartOfFull = false,
     .Containers = kS3Containers,
     .Data = kS3Data,
     .CryptKeyReaders = {},
     .Standalone = true,
     .Env = kS3Env,
     .MemoryBytes = 512 * kMiB,
     .Cores = 1,
     .HealthWait = seconds{300},
     .HealthRequired = true,
     .NeedsTenant = false,
     .HostsTenants = false,
     .Balancer = ""},
    {.Stack = "manager",
     .ServiceKey = "manager",
     .DisplayName = "Manager",
     .UnitDescription = "QOR Manager Stack (Balancer + Frontend + API + Task)",
     .InstallLabel = "Manager (API + Task + Balancer + Frontend)",
     .Aliases = {},
     .PartOfFull = true,
     .Containers = kManagerContainers,
     .Data = kManagerData,
     .CryptKeyReaders = kManagerCryptReaders,
     .Standalone = false,
     .Env = kManagerEnv,
     .MemoryBytes = 4 * kGiB,
     .Cores = 2,
     .HealthWait = seconds{300},
     .HealthRequired = true,
     .NeedsTenant = true,
     .HostsTenants = true,
     .Balancer = "manager-balancer"},
    {.Stack = "worker",
     .ServiceKey = "worker-agent",
     .DisplayName = "Worker Agent",
     .UnitDescription = "QOR Worker Stack (Agent + DB + Redis)",
     .InstallLabel = "Worker Agent",
     .Aliases = kWorkerAliases,
     .PartOfFull = true,
     .Containers = kWorkerContainers,
     .Data = kWorkerData,
     .CryptKeyReaders = kWorkerCryptReaders,
     .Standalone = false,
     .Env = kWorkerEnv,
     .MemoryBytes = 2 * kGiB,
     .Cores = 2,
     .HealthWait = seconds{300},
     .HealthRequired = true,
     .NeedsTenant = true,
     .HostsTenants = false,
     .Balancer = "",
     .SwarmTier = true},
    {.Stack = "alert-report",
     .ServiceKey = "alert-report",
     .DisplayName = "Alert Report",
     .UnitDescription = "QOR Alert-Report Stack",
     .InstallLabel = "Alert-Report",
     .Aliases = {},
     .PartOfFull = true,
     .Containers = kAlertContainers,
     .Data = kAlertData,
     .CryptKeyReaders = kAlertCryptReaders,
     .Standalone = false,
     .Env = kAlertEnv,
     .MemoryBytes = 1 * kGiB,
     .Cores = 1,
     // Reports can wait: the rest of the platform works without it.
     .HealthWait = seconds{180},
     .HealthRequired = false,
     .NeedsTenant = false,
     .HostsTenants = false,
     .Balancer = ""},
}};

// Indexes into kStacks: the stacks the operator works on first, then the
// infrastructure they may run on.
constexpr std::array<std::size_t, 5> kOperatorOrder = {2, 3, 4, 0, 1};

}  // namespace

// The three name builders only join text and don't check that the stack is in the table. For
// "worker" they give "qor-worker", "docker-compose-worker.yml" and "worker-stack.yml.tmpl".
std::string UnitNameOf(std::string_view stack) { return "qor-" + std::string(stack); }
std::string ComposeFileNameOf(std::string_view stack) { return "docker-compose-" + std::string(stack) + ".yml"; }
std::string ComposeTemplateNameOf(std::string_view stack) { return std::string(stack) + "-stack.yml.tmpl"; }

std::string StackEntry::UnitName() const { return UnitNameOf(Stack); }
std::string StackEntry::ComposeFileName() const { return ComposeFileNameOf(Stack); }
std::string StackEntry::ComposeTemplateName() const { return ComposeTemplateNameOf(Stack); }

// Compares whole keys, case included, so a prefix of a key doesn't match. The scan is linear over
// the stack's own Env list.
bool StackEntry::ReadsKey(std::string_view key) const {
  for (const EnvEntry& v : Env) {
    if (v.Key == key) return true;
  }
  return false;
}

std::span<const StackEntry> StackCatalogue::All() const { return kStacks; }

// The indexes {2, 3, 4, 0, 1} give manager, worker, alert-report, database, s3. The pointers refer
// to the table rows themselves, so they compare equal to those that Find returns.
std::vector<const StackEntry*> StackCatalogue::OperatorOrder() const {
  std::vector<const StackEntry*> out;
  for (std::size_t i : kOperatorOrder) out.push_back(&kStacks[i]);
  return out;
}

// Accepts the exact Stack name only: "worker" is found, while "qor-worker" and "worker-agent" give
// null. The two searches below take wider sets of names.
const StackEntry* StackCatalogue::Find(std::string_view stack) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == stack) return &e;
  }
  return nullptr;
}

// Matches "worker" and "qor-worker" alike, but not service keys or aliases.
const StackEntry* StackCatalogue::FindStackOrUnit(std::string_view name) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == name || e.UnitName() == name) return &e;
  }
  return nullptr;
}

// An empty list means every stack, in table order. Otherwise the result follows the order of the
// names, skips unknown ones and keeps duplicates: {"worker", "qor-worker"} yields the same pointer
// twice. A list holding only unknown names gives an empty result, not the full table.
std::vector<const StackEntry*> StackCatalogue::Resolve(const std::vector<std::string>& names) const {
  std::vector<const StackEntry*> out;
  if (names.empty()) {
    for (const StackEntry& e : kStacks) out.push_back(&e);
    return out;
  }
  for (const auto& n : names) {
    if (const auto* e = FindStackOrUnit(n)) out.push_back(e);
  }
  return out;
}

// Takes the stack name, the service key or an alias, but not the unit name. "db" finds database
// through its alias and "worker-agent" finds worker through its key. All three are tried on one
// row before the next, so a word added to two rows would go to the earlier one.
const StackEntry* StackCatalogue::FindWord(std::string_view word) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == word || e.ServiceKey == word) return &e;
    for (std::string_view a : e.Aliases) {
      if (a == word) return &e;
    }
  }
  return nullptr;
}

// An unknown stack comes back as its own name, so the caller always has text to show.
std::string StackCatalogue::DisplayName(std::string_view stack) const {
  for (const StackEntry& e : kStacks) {
    if (e.Stack == stack) return std::string(e.DisplayName);
  }
  return std::string(stack);
}

// Follows the operator order, not the table order: manager, worker-agent, alert-report, database,
// s3. The second is a service key that differs from its stack name, so pass these to FindWord
// rather than Find.
std::vector<std::string> StackCatalogue::ServiceKeys() const {
  std::vector<std::string> out;
  for (const StackEntry* e : OperatorOrder()) out.emplace_back(e->ServiceKey);
  return out;
}

// The local static is built once, on the first call, even when several threads arrive together.
const StackCatalogue& Stacks() {
  static const StackCatalogue kCatalogue;
  return kCatalogue;
}

}  // namespace qor::base
