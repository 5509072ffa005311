#pragma once
// The catalogue of the five stacks: every name a stack goes by (what the
// operator types, its service directory, its unit, its Compose file) and
// everything the program knows per stack (its containers, the data they
// keep, its .env, its resources, how it starts) comes from this one table.
// It sits in base so that every module can read it; a room that needs
// behaviour per stack keeps a small table of its own keyed by the stack name
// and tested against this one.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::base {

// What a data service keeps.
enum class DataKind { Postgres, Redis, Minio };

// A container of a stack that keeps data, and the record of the
// configuration that describes it (services.<Service>).
struct DataService {
  std::string_view Container;  // "manager-db"
  std::string_view Service;    // "manager_db"
  DataKind Kind;
  // Where a backup keeps its data: the dump <BackupName>.sql of a database,
  // the directory of a MinIO's buckets; empty: not backed up (Redis).
  std::string_view BackupName;
};

// One variable of a stack's .env file and the configuration key (dotted,
// as config::Keys names it) its value is read from.
struct EnvEntry {
  std::string_view Name;  // "DB_HOST"
  std::string_view Key;   // "services.manager_db.host"
};

struct StackEntry {
  std::string_view Stack;                     // database, s3, manager, worker, alert-report
  std::string_view ServiceKey;                // the operator's word and the directory under /etc/zolt
  std::string_view DisplayName;               // "Worker Agent"
  std::string_view UnitDescription;           // Description= of the systemd unit
  std::string_view InstallLabel;              // entry of the install menu
  std::span<const std::string_view> Aliases;  // short forms the commands also accept
  bool PartOfFull;                            // installed by "install full"

  // The long-running containers of its Compose template, in the order the
  // support bundle collects their logs (one-shot init jobs are not listed).
  std::span<const std::string_view> Containers;
  // The containers among them that keep data, in template order.
  std::span<const DataService> Data;
  // The containers that read data encrypted with crypt.key.
  std::span<const std::string_view> CryptKeyReaders;
  // Serves its data services to the other stacks: they always run here as
  // local containers, whatever their mode says, and the stack itself reaches
  // no external server.
  bool Standalone;
  // Its .env file, line by line.
  std::span<const EnvEntry> Env;

  // Resources the host should have for it (summed over the chosen stacks).
  uint64_t MemoryBytes;
  unsigned Cores;
  // How long the install waits for it to become healthy, and whether a
  // stack that does not is the install's failure (else only a warning).
  std::chrono::seconds HealthWait;
  bool HealthRequired;

  // Its containers work for one tenant: the tenant is asked for and checked.
  bool NeedsTenant;
  // Its API holds the tenants: they are provisioned and initialised once it
  // is healthy, and the management runner serves the queue it writes.
  bool HostsTenants;
  // The Compose service of its balancer, which holds the HTTP and HTTPS
  // ports and reads the balancer files; empty for a stack without one.
  std::string_view Balancer;
  // Can run as a Swarm stack, its services spread over the nodes that carry
  // the worker label, when platform.orchestrator says swarm (the stack
  // file <stack>-swarm.yml.tmpl beside its Compose template).
  bool SwarmTier = false;

  // qor-<stack>: the systemd unit and the Compose project.
  std::string UnitName() const;
  // docker-compose-<stack>.yml
  std::string ComposeFileName() const;
  // <stack>-stack.yml.tmpl
  std::string ComposeTemplateName() const;
  // True when its .env reads the configuration key `key`.
  bool ReadsKey(std::string_view key) const;
};

// The names derived from a stack name; they hold for any stack name.
std::string UnitNameOf(std::string_view stack);             // qor-<stack>
std::string ComposeFileNameOf(std::string_view stack);      // docker-compose-<stack>.yml
std::string ComposeTemplateNameOf(std::string_view stack);  // <stack>-stack.yml.tmpl

class StackCatalogue {
 public:
  // Start order: infrastructure first (database, s3, manager, worker,
  // alert-report); listings, start, status and the service directories use it.
  std::span<const StackEntry> All() const;
  // The order offered to the operator and rendered by generate: manager,
  // worker, alert-report, database, s3.
  std::vector<const StackEntry*> OperatorOrder() const;

  // The row of a stack name (exactly), or null.
  const StackEntry* Find(std::string_view stack) const;
  // The row whose stack name or unit name equals `name` exactly.
  const StackEntry* FindStackOrUnit(std::string_view name) const;
  // The rows for stack or unit names in the order given (every row, in start
  // order, for none); names that are neither are skipped.
  std::vector<const StackEntry*> Resolve(const std::vector<std::string>& names) const;
  // The row an operator's word names exactly: stack name, service key or alias.
  const StackEntry* FindWord(std::string_view word) const;
  // Display name of a stack, or the text itself when it names none.
  std::string DisplayName(std::string_view stack) const;
  // Service keys in operator order: "manager", "worker-agent", ...
  std::vector<std::string> ServiceKeys() const;
};

// The one catalogue of the program (a constant table, not a seam).
const StackCatalogue& Stacks();

}  // namespace qor::base
