/*
 * Builds a fake installed host below one temporary directory and the settings that go with it.
 * Construction only fills in path strings and service settings, while the config and service files
 * appear when Populate is called. A test can therefore skip that call and write just the files it
 * needs. Both the central paths and the service directories hang off the same root, so tests do
 * not share files.
 */
#pragma once
// A host layout under a temporary root for the runner and restorer tests.

#include <string>
#include <vector>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/fakes.hpp"
#include "setup/directories.hpp"
#include "test_util.hpp"

namespace qor::testing {

// Secret with everything a shell would act on.
inline const std::string kNastySecret = "s3cr et'\"$HOME;touch /tmp/qor-pwned`id`$(id)\\";

struct HostRoot {
  TempDir tmp;
  config::Paths paths;
  std::string zolt;
  config::Config cfg;

  HostRoot() {
    paths.Base = tmp / "opt";
    paths.Config = tmp / "opt/etc";
    paths.Backup = tmp / "opt/bkp";
    paths.Tmp = tmp / "opt/tmp";
    paths.Bin = tmp / "opt/bin";
    paths.Log = tmp / "opt/log";
    zolt = tmp / "zolt";
    auto& s = cfg.Services;
    s.ManagerDB = {.Mode = "local", .Host = "manager-db", .Port = 5432, .Name = "qor", .User = "qor_user"};
    s.WorkerDB = {.Mode = "local", .Host = "worker-agent-db", .Port = 5432, .Name = "agent", .User = "agent_user"};
    s.ManagerMinio = {.Mode = "local",
                      .AccessKey = "qor-access",
                      .SecretKey = kNastySecret,
                      .Bucket = "qor-bucket",
                      .Endpoint = "https://s3.example.test"};
  }

  // Derived from zolt on each call, so the list follows the same root that Populate writes under.
  std::vector<setup::ServiceDir> dirs() const { return setup::ServiceDirsUnder(zolt); }

  // A qor.yml the program loads, with `slug` as the tenant.
  static std::string ConfigText(const std::string& slug) {
    // Starts from the defaults and sets a key and slug, then serialises through the program's own
    // Marshal rather than hand-written YAML. The text thus keeps pace with the config format.
    config::Config c = config::NewDefault();
    c.Crypt.Key = "k3yForTheBackupTestsOnly0123456789";
    c.Tenant.Slug = slug;
    return config::Marshal(c).value();
  }

  // Central files and per-service directories of an installed host.
  void Populate() {
    PutFile(paths.Config + "/qor.yml", ConfigText("acme"), 0600);
    PutFile(paths.Config + "/docker-compose-manager.yml", "name: manager\n", 0640);
    PutFile(paths.Config + "/docker-compose-worker.yml", "name: worker\n", 0640);
    PutFile(paths.Config + "/unrelated.yml", "not copied\n");
    PutFile(paths.Config + "/traefik/traefik.yml", "entryPoints: {}\n");
    PutFile(paths.Config + "/traefik/config/dynamic.yml", "http: {}\n");
    for (const char* key : {"database", "s3", "manager", "worker-agent", "alert-report"}) {
      // For "s3" this writes zolt/s3/config/.env holding SERVICE=s3, so each file's content tells
      // which service it came from.
      PutFile(zolt + "/" + key + "/config/.env", std::string("SERVICE=") + key + "\n", 0600);
    }
    PutFile(zolt + "/manager/data/extra.txt", "manager extra\n");
  }
};

}  // namespace qor::testing
