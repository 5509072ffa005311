#include "backup/restore.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "backup/archive.hpp"
#include "backup/copy.hpp"
#include "backup/minio.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace qor::backup {

using base::JoinPath;
using base::ShellQuote;

namespace {

constexpr const char* kContainerRestoreDir = "/tmp/s3-restore";
constexpr const char* kContainerDump = "/tmp/restore.sql";

// First lines of psql's error output, for a warning that stays readable.
std::string firstLines(const std::string& text, size_t n) {
  auto lines = base::SplitLines(base::TrimSpace(text));
  if (lines.size() > n) lines.resize(n);
  return base::Join(lines, " | ");
}

}  // namespace

Restorer::Restorer(const config::Config& cfg, config::Paths paths, std::vector<setup::ServiceDir> dirs,
                   base::ProcessRunner* runner)
    : cfg_(cfg), paths_(std::move(paths)), dirs_(std::move(dirs)), runner_(runner) {}

Restorer NewRestorer(const config::Config& cfg) {
  return Restorer(cfg, config::DefaultPaths(), setup::AllServiceDirs());
}

base::ProcessRunner& Restorer::runner() const { return runner_ != nullptr ? *runner_ : base::DefaultRunner(); }

Status Restorer::Run(const std::string& archive, bool withConfig, bool withDB, bool withS3) {
  // A fresh directory per run: whatever a killed run left behind never
  // mixes into this one.
  auto extractDir = makeFreshDir(paths_.Tmp, "restore-tmp-");
  if (!extractDir) return Fail(extractDir.error());
  RemoveOnExit cleanup(*extractDir);

  if (auto s = extractTarGz(archive, *extractDir); !s) return Fail(Wrap(s.error(), "extraindo archive"));
  auto names = base::ListDir(*extractDir);
  if (!names) return Fail(names.error());
  if (names->empty()) return Fail(Error("archive vazio"));
  std::string top = JoinPath(*extractDir, names->front());

  if (withConfig) {
    log::Info("restaurando configuracao");
    if (auto s = restoreConfig(top); !s) return Fail(Wrap(s.error(), "restore config"));
  }
  if (withDB) {
    log::Info("restaurando databases");
    if (auto s = restoreDB(top); !s) return Fail(Wrap(s.error(), "restore db"));
  }
  if (withS3) {
    log::Info("restaurando S3/MinIO");
    if (auto s = restoreS3(top); !s) return Fail(Wrap(s.error(), "restore s3"));
  }
  return {};
}

Status Restorer::restoreConfig(const std::string& top) {
  std::string cfgDir = JoinPath(top, "config");
  if (!base::PathExists(cfgDir)) {
    log::Warn("diretorio config nao encontrado no backup, pulando configs centrais");
  } else {
    std::string qorYml = JoinPath(cfgDir, "qor.yml");
    if (base::PathExists(qorYml)) {
      // A host set up again from scratch may lack the directory itself.
      std::string dst = JoinPath(paths_.Config, "qor.yml");
      bool existed = base::PathExists(dst);
      auto s = base::MkdirAll(paths_.Config, 0750);
      if (s) s = base::CopyFile(qorYml, dst);
      // The file holds every password of the platform: a new one is private.
      if (s && !existed && ::chmod(dst.c_str(), 0600) != 0) s = Fail(ErrnoError(errno, "chmod", dst));
      if (!s) return Fail(Wrap(s.error(), "restaurando qor.yml"));
      log::Info("qor.yml restaurado");
    }
    std::vector<std::string> composeFiles;
    if (auto names = base::ListDir(cfgDir)) {
      for (auto& n : *names) {
        if (::fnmatch("docker-compose-*.yml", n.c_str(), FNM_PERIOD) == 0) composeFiles.push_back(std::move(n));
      }
    }
    for (const auto& name : composeFiles) {
      std::string src = JoinPath(cfgDir, name);
      std::string dst = JoinPath(paths_.Config, name);
      bool existed = base::PathExists(dst);
      auto s = base::CopyFile(src, dst);
      // New Compose files get the mode the generator gives them.
      if (s && !existed && ::chmod(dst.c_str(), 0640) != 0) s = Fail(ErrnoError(errno, "chmod", dst));
      if (!s) log::Warn("erro restaurando compose", {{"file", src}, {"error", s.error()}});
    }
    std::string traefik = JoinPath(cfgDir, "traefik");
    if (base::PathExists(traefik)) {
      if (auto s = copyDir(traefik, JoinPath(paths_.Config, "traefik")); !s) {
        log::Warn("erro restaurando traefik", {{"error", s.error()}});
      }
    }
  }

  std::string envDir = JoinPath(top, "env-config");
  if (!base::PathExists(envDir)) {
    log::Info("sem env-config no backup (backup anterior ao Phase 4), pulando");
    return {};
  }
  for (const auto& row : dirs_) {
    std::string src = JoinPath(envDir, row.Key);
    if (!base::PathExists(src)) continue;
    // The shared parent keeps its usual mode when it has to be created.
    auto made = base::MkdirAll(base::DirName(row.BasePath), 0755);
    if (made) made = base::MkdirAll(row.BasePath, 0700);
    if (!made) return Fail(Wrapf(made.error(), "criando {}: ", row.BasePath));
    log::Info("restaurando env config", {{"service", row.Key}, {"to", row.BasePath}});
    if (auto s = copyDir(src, row.BasePath); !s) return Fail(Wrapf(s.error(), "restaurando config de {}: ", row.Key));
    if (::chmod(row.BasePath.c_str(), 0700) != 0) {
      log::Warn("erro ajustando permissoes", {{"path", row.BasePath}, {"error", ErrnoError(errno, "chmod", row.BasePath)}});
    }
    std::string env = setup::EnvFilePath(row);
    if (base::PathExists(env) && ::chmod(env.c_str(), 0600) != 0) {
      log::Warn("erro ajustando permissoes do .env", {{"path", env}, {"error", ErrnoError(errno, "chmod", env)}});
    }
  }
  return {};
}

Status Restorer::restoreDB(const std::string& top) {
  std::string dbDir = JoinPath(top, "db");
  if (!base::PathExists(dbDir)) return Fail(Error("diretorio db nao encontrado no backup"));
  std::string manager = JoinPath(dbDir, "manager-db.sql");
  if (base::PathExists(manager)) {
    log::Info("restaurando manager-db");
    if (auto s = pgRestore("manager-db", manager, cfg_.Services.ManagerDB); !s) {
      return Fail(Wrap(s.error(), "restore manager-db"));
    }
  }
  std::string worker = JoinPath(dbDir, "worker-db.sql");
  if (base::PathExists(worker)) {
    log::Info("restaurando worker-agent-db");
    if (auto s = pgRestore("worker-agent-db", worker, cfg_.Services.WorkerDB); !s) {
      return Fail(Wrap(s.error(), "restore worker-db"));
    }
  }
  return {};
}

Status Restorer::pgRestore(const std::string& container, const std::string& dumpFile,
                           const config::InfraServiceConfig& db) {
  auto cp = runner().Run(base::Command::Combined({"docker", "cp", dumpFile, container + ":" + kContainerDump}));
  if (!cp.ok()) return Fail(commandError("docker cp", cp));

  base::Command psql = base::Command::Quiet(
      {"docker", "exec", container, "psql", "-U", db.User, "-d", db.Name, "-f", kContainerDump});
  auto out = runner().Run(psql);
  if (!out.ok()) {
    return Fail(Wrapf(*out.error, "psql restore: {}: ", base::TrimSpace(out.err)));
  }
  // psql goes on after a failing statement and still exits 0; what it
  // reported must not vanish with the collected output.
  if (out.err.find("ERROR:") != std::string::npos) {
    log::Warn("psql reportou erros durante o restore", {{"container", container}, {"error", firstLines(out.err, 5)}});
  }
  (void)runner().Run(base::Command::Quiet({"docker", "exec", container, "rm", kContainerDump}));
  return {};
}

Status Restorer::restoreS3(const std::string& top) {
  std::string s3Dir = JoinPath(top, "s3");
  if (!base::PathExists(s3Dir)) return Fail(Error("diretorio s3 nao encontrado no backup"));
  if (cfg_.Services.ManagerMinio.Mode == config::kModeLocal) return restoreS3Local(s3Dir);
  return restoreS3External(s3Dir);
}

Status Restorer::restoreS3Local(const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  // docker cp merges into an existing directory: clear what an earlier run
  // may have left so that only this archive's objects are mirrored.
  auto clear = runner().Run(base::Command::Combined({"docker", "exec", kMinioContainer, "rm", "-rf", kContainerRestoreDir}));
  if (!clear.ok()) return Fail(commandError("limpando /tmp/s3-restore no container", clear));

  auto cp = runner().Run(base::Command::Combined(
      {"docker", "cp", s3Dir + "/.", std::string(kMinioContainer) + ":" + kContainerRestoreDir}));
  if (!cp.ok()) return Fail(commandError("docker cp", cp));

  // --overwrite: an object that exists in the bucket with other content is
  // replaced by the archived one instead of silently kept.
  std::string line = mcAliasLine("local", kLocalMinioURL, minio) + " && mc mirror --overwrite " +
                     kContainerRestoreDir + " " + ShellQuote("local/" + minio.Bucket);
  auto mirror = runner().Run(mcExec(kMinioContainer, line, minio));
  if (!mirror.ok()) return Fail(commandError("mc mirror", mirror));

  (void)runner().Run(base::Command::Quiet({"docker", "exec", kMinioContainer, "rm", "-rf", kContainerRestoreDir}));
  return {};
}

Status Restorer::restoreS3External(const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  std::string line = mcAliasLine("remote", minio.Endpoint, minio) + " && mc mirror --overwrite /restore/ " +
                     ShellQuote("remote/" + minio.Bucket);
  auto out = runner().Run(mcRun(s3Dir + ":/restore:ro", line, minio));
  if (!out.ok()) return Fail(commandError("mc mirror externo", out));
  return {};
}

}  // namespace qor::backup
