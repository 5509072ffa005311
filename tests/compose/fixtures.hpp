/*
 * Starts from config::NewDefault, adds fixed secrets, addresses and identifiers, and derives the
 * other test records from that one base. The fixed values let rendered text be compared byte for
 * byte with stored files. GoldenVariants changes a few fields on each copy, while HostileFixture
 * overwrites text fields with awkward characters to exercise quoting. A value changed in
 * DefaultFixture therefore reaches the golden files and the literals that tests search for.
 */
#pragma once
// Configurations the Compose tests render.

#include <string>
#include <vector>

#include "base/stacks.hpp"
#include "config/config.hpp"

namespace qor::compose::testing {

// The defaults with what the wizard fills in (generated letters and digits).
// Every stack name in the order generate renders them.
inline std::vector<std::string> StackNames() {
  std::vector<std::string> out;
  // The order comes from the stack table itself, so a stack added there also enters the golden
  // loops.
  for (const auto* e : base::Stacks().OperatorOrder()) out.emplace_back(e->Stack);
  return out;
}

inline config::Config DefaultFixture() {
  config::Config c = config::NewDefault();
  c.Crypt.Key = "Kq7Zr2Lm9Xv4Tn6Bw1Yc8Hd3Jf5Gs0Pa";
  c.Tenant.Slug = "acme";
  c.Tenant.AdminPassword = "Adm1nPassw0rd";
  c.Manager.BalancerURL = "https://qor.example.com";
  c.Manager.NodeURL = "https://qor.example.com";
  c.Worker.ConsoleURL = "https://qor.example.com";
  c.Worker.ConsoleUUIDServer = "4f1c2a9e-0b7d-4e36-9a51-7c3d2e8f6b10";
  c.Services.ManagerDB.Password = "Pg5ecretManag3r";
  c.Services.ManagerRedis.Password = "Rd5ecretManag3r";
  c.Services.ManagerMinio.SecretKey = "Mn5ecretKey0fMinio";
  c.Services.WorkerDB.Password = "Pg5ecretWork3r";
  c.Services.WorkerRedis.Password = "Rd5ecretWork3r";
  c.Services.AlertRedis.Password = "Rd5ecretAl3rt";
  return c;
}

// Changes mode and address alone: passwords, keys and Endpoint keep what the caller's record had.
inline void MakeExternal(config::InfraServiceConfig& s, const std::string& host, int64_t port) {
  s.Mode = config::kModeExternal;
  s.Host = host;
  s.Port = port;
}

// The name doubles as the directory under golden that holds the variant's files.
struct Variant {
  std::string name;
  config::Config cfg;
};

// The default configuration and the variants whose files are kept as golden files.
inline std::vector<Variant> GoldenVariants() {
  std::vector<Variant> v;
  v.push_back({"default", DefaultFixture()});
  {
    auto c = DefaultFixture();
    MakeExternal(c.Services.ManagerDB, "db.internal.example", 5433);
    MakeExternal(c.Services.ManagerRedis, "redis.internal.example", 6380);
    MakeExternal(c.Services.ManagerMinio, "s3.internal.example", 9000);
    // MakeExternal leaves Endpoint untouched, so the URL form of the address is set separately
    // here.
    c.Services.ManagerMinio.Endpoint = "https://s3.internal.example";
    v.push_back({"manager-external", c});
  }
  {
    auto c = DefaultFixture();
    c.Manager.HTTPPort = 81;
    c.Manager.HTTPSPort = 444;
    v.push_back({"ports-81-444", c});
  }
  {
    auto c = DefaultFixture();
    c.Platform.ImageTag = "2.0";
    v.push_back({"tag-2.0", c});
  }
  {
    auto c = DefaultFixture();
    MakeExternal(c.Services.WorkerDB, "workerdb.internal.example", 5432);
    MakeExternal(c.Services.WorkerRedis, "workerredis.internal.example", 6379);
    MakeExternal(c.Services.AlertRedis, "alertredis.internal.example", 6379);
    v.push_back({"worker-alert-external", c});
  }
  return v;
}

// A value that a plain YAML scalar, a Compose file or a shell would each
// misread in some way.
inline std::string Hostile(const std::string& tag) {
  // The outer spaces count too: a plain YAML scalar would lose them. Colon-space and space-hash
  // would start a mapping value or a comment, and the dollar forms would be interpolated. The tag
  // tells fields apart when a check fails.
  return " " + tag + ": a #b\tc\nd 'q' \"dq\" \\back $HOME ${X} $$ {br} [sq], c=d * `t` ~ ";
}

inline config::Config HostileFixture() {
  config::Config c = DefaultFixture();
  c.Crypt.Key = Hostile("crypt");
  c.Platform.VulnDBAPIURL = Hostile("vulndb");
  c.Tenant.Slug = Hostile("slug");
  c.Manager.BalancerURL = Hostile("balancer");
  c.Manager.NodeURL = Hostile("node");
  c.Worker.ConsoleURL = Hostile("console");
  c.Worker.ConsoleUUIDServer = Hostile("uuid");
  // Mode and Port are not touched, so the services keep their default modes and ports.
  for (auto* s : {&c.Services.ManagerDB, &c.Services.ManagerRedis, &c.Services.ManagerMinio, &c.Services.WorkerDB,
                  &c.Services.WorkerRedis, &c.Services.AlertRedis}) {
    s->Host = Hostile("host");
    s->Name = Hostile("name");
    s->User = Hostile("user");
    s->Password = Hostile("password");
    s->AccessKey = Hostile("access");
    s->SecretKey = Hostile("secret");
    s->Bucket = Hostile("bucket");
    s->Region = Hostile("region");
    s->Endpoint = Hostile("endpoint");
  }
  return c;
}

}  // namespace qor::compose::testing
