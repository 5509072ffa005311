#include "config/config.hpp"

#include "base/context.hpp"

namespace qor::config {

namespace {

InfraServiceConfig localService(const char* host, int64_t port) {
  InfraServiceConfig s;
  s.Mode = kModeLocal;
  s.Host = host;
  s.Port = port;
  return s;
}

}  // namespace

Paths PathsUnder(const std::string& base) {
  base::HostPaths host;
  host.Qor = base;
  return Paths{
      .Base = base,
      .Config = host.ConfigDir(),
      .Bin = host.BinDir(),
      .Backup = host.BackupDir(),
      .Tmp = host.TmpDir(),
      .Log = host.LogDir(),
  };
}

Paths DefaultPaths() { return PathsUnder(base::HostPaths{}.Qor); }

std::string DefaultConfigPath() { return base::HostPaths{}.ConfigFile(); }

Config NewDefault() {
  Config c;
  c.Version = "1.0";
  c.Platform.ImageTag = "stable";
  c.Platform.Registry = std::string(kDefaultImageRegistry);
  c.Platform.VulnDBAPIURL = kDefaultVulnDBAPIURL;
  c.Platform.Orchestrator = kOrchestratorCompose;
  c.Tenant.AdminUser = "admin";
  c.Manager.Threads = 5;
  c.Manager.HTTPPort = 80;
  c.Manager.HTTPSPort = 443;
  c.Worker.WorkThreads = 5;
  c.Worker.SelfThreads = 3;
  c.Worker.Replicas = 1;
  c.AlertReport.Threads = 5;

  auto& s = c.Services;
  s.ManagerDB = localService("manager-db", 5432);
  s.ManagerDB.Name = "qor";
  s.ManagerDB.User = "qor";
  s.ManagerRedis = localService("manager-redis", 6379);
  s.ManagerMinio = localService("manager-minio", 9000);
  s.ManagerMinio.AccessKey = "s3rootuser";
  s.ManagerMinio.Bucket = "manager-storage";
  s.ManagerMinio.Region = "us-east-1";
  s.ManagerMinio.Endpoint = "http://manager-minio:9000";
  s.WorkerDB = localService("worker-agent-db", 5432);
  s.WorkerDB.Name = "qor_worker";
  s.WorkerDB.User = "qor_worker";
  s.WorkerRedis = localService("worker-agent-redis", 6379);
  s.AlertRedis = localService("alert-report-redis", 6379);
  return c;
}

}  // namespace qor::config
