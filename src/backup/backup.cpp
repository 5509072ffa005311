#include "backup/backup.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/archive.hpp"
#include "backup/copy.hpp"
#include "backup/minio.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace qor::backup {

using base::JoinPath;
using base::ShellQuote;

namespace {

constexpr const char* kContainerBackupDir = "/tmp/s3-backup";

// Names in `dir` matching `pattern`, sorted; a missing directory gives none.
std::vector<std::string> matchingFiles(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  auto names = base::ListDir(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (::fnmatch(pattern, n.c_str(), FNM_PERIOD) == 0) out.push_back(JoinPath(dir, n));
  }
  return out;
}

}  // namespace

bool shouldBackupStack(const std::vector<std::string>& stacks, std::string_view stack) {
  return stacks.empty() || std::find(stacks.begin(), stacks.end(), stack) != stacks.end();
}

std::string backupBaseName(const std::vector<std::string>& stacks, const std::string& stamp) {
  std::string suffix = stacks.size() == 1 ? "_" + stacks[0] : "";
  return "qor-backup" + suffix + "-" + stamp;
}

Runner::Runner(const config::Config& cfg, config::Paths paths, std::vector<setup::ServiceDir> dirs,
               base::ProcessRunner* runner)
    : cfg_(cfg), paths_(std::move(paths)), dirs_(std::move(dirs)), runner_(runner) {}

Runner NewRunner(const config::Config& cfg) { return Runner(cfg, config::DefaultPaths(), setup::AllServiceDirs()); }

base::ProcessRunner& Runner::runner() const { return runner_ != nullptr ? *runner_ : base::DefaultRunner(); }

Result<std::string> Runner::Run(bool withConfig, bool withDB, bool withS3, const std::string& outputDir,
                                const std::vector<std::string>& stacks) {
  std::string outDir = outputDir.empty() ? paths_.Backup : outputDir;
  if (auto s = base::MkdirAll(outDir, 0755); !s) return Fail(Wrap(s.error(), "criando diretorio backup"));

  std::string baseName = backupBaseName(stacks, base::LocalStamp(base::DefaultClock().Now()));
  // A directory of its own per run: two runs in the same second, or the
  // leftovers of a killed one, never share their work.
  auto work = makeFreshDir(paths_.Tmp, baseName + ".");
  if (!work) return Fail(Wrap(work.error(), "criando diretorio tmp"));
  RemoveOnExit cleanup(*work);

  if (withConfig) {
    log::Info("backup de configuracao");
    if (auto s = backupConfig(*work, stacks); !s) return Fail(Wrap(s.error(), "backup config"));
  }
  if (withDB) {
    log::Info("backup de databases");
    if (auto s = backupDB(*work, stacks); !s) return Fail(Wrap(s.error(), "backup db"));
  }
  if (withS3) {
    log::Info("backup de S3/MinIO");
    if (auto s = backupS3(*work, stacks); !s) return Fail(Wrap(s.error(), "backup s3"));
  }
  std::string archive = JoinPath(outDir, baseName + ".tar.gz");
  if (auto s = createTarGz(archive, *work, baseName); !s) return Fail(Wrap(s.error(), "criando archive"));
  return archive;
}

Status Runner::backupConfig(const std::string& workDir, const std::vector<std::string>& stacks) {
  std::string cfgDir = JoinPath(workDir, "config");
  if (auto s = base::MkdirAll(cfgDir, 0755); !s) return s;

  std::string qorYml = JoinPath(paths_.Config, "qor.yml");
  if (base::PathExists(qorYml)) {
    if (auto s = base::CopyFile(qorYml, JoinPath(cfgDir, "qor.yml")); !s) return Fail(Wrap(s.error(), "copiando qor.yml"));
  }
  for (const auto& f : matchingFiles(paths_.Config, "docker-compose-*.yml")) {
    if (auto s = base::CopyFile(f, JoinPath(cfgDir, base::BaseName(f))); !s) {
      log::Warn("erro copiando compose file", {{"file", f}, {"error", s.error()}});
    }
  }
  std::string traefik = JoinPath(paths_.Config, "traefik");
  if (base::PathExists(traefik)) {
    if (auto s = copyDir(traefik, JoinPath(cfgDir, "traefik")); !s) {
      log::Warn("erro copiando traefik config", {{"error", s.error()}});
    }
  }

  std::string envDir = JoinPath(workDir, "env-config");
  if (auto s = base::MkdirAll(envDir, 0755); !s) return s;
  for (const auto& row : dirs_) {
    if (!shouldBackupStack(stacks, row.StackName)) continue;
    struct stat st {};
    if (::stat(row.BasePath.c_str(), &st) != 0 && errno == ENOENT) continue;
    log::Info("backup env config", {{"service", row.Key}, {"from", row.BasePath}});
    if (auto s = copyDir(row.BasePath, JoinPath(envDir, row.Key)); !s) {
      log::Warn("erro copiando env config", {{"service", row.Key}, {"error", s.error()}});
    }
  }
  return {};
}

Status Runner::backupDB(const std::string& workDir, const std::vector<std::string>& stacks) {
  std::string dbDir = JoinPath(workDir, "db");
  if (auto s = base::MkdirAll(dbDir, 0755); !s) return s;
  const auto& svc = cfg_.Services;
  if (shouldBackupStack(stacks, "manager") && svc.ManagerDB.Mode == config::kModeLocal) {
    log::Info("backup manager-db via pg_dump");
    if (auto s = pgDump("manager-db", JoinPath(dbDir, "manager-db.sql"), svc.ManagerDB); !s) {
      return Fail(Wrap(s.error(), "pg_dump manager-db"));
    }
  }
  if (shouldBackupStack(stacks, "worker") && svc.WorkerDB.Mode == config::kModeLocal) {
    log::Info("backup worker-agent-db via pg_dump");
    if (auto s = pgDump("worker-agent-db", JoinPath(dbDir, "worker-db.sql"), svc.WorkerDB); !s) {
      return Fail(Wrap(s.error(), "pg_dump worker-db"));
    }
  }
  return {};
}

Status Runner::pgDump(const std::string& container, const std::string& outFile, const config::InfraServiceConfig& db) {
  int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoError(errno, "open", outFile));
  ::close(fd);
  // The dump streams straight from the child into the file.
  base::Command c;
  c.argv = {"docker", "exec", container, "pg_dump", "-U", db.User, "-d", db.Name, "--no-owner", "--no-privileges"};
  c.out = base::Sink::File;
  c.stdout_path = outFile;
  c.stdout_mode = 0666;
  c.err = base::Sink::Collect;
  auto out = runner().Run(c);
  if (!out.ok()) {
    return Fail(Error(fmt::format("{}: {}", out.error->message(), base::TrimSpace(out.err)), *out.error));
  }
  return {};
}

Status Runner::backupS3(const std::string& workDir, const std::vector<std::string>& stacks) {
  if (!shouldBackupStack(stacks, "manager")) {
    log::Info("S3/MinIO nao se aplica aos stacks selecionados, pulando");
    return {};
  }
  std::string s3Dir = JoinPath(workDir, "s3");
  if (auto s = base::MkdirAll(s3Dir, 0755); !s) return s;
  if (cfg_.Services.ManagerMinio.Mode == config::kModeLocal) {
    log::Info("MinIO local \u2014 backup via docker cp");
    return backupS3Local(s3Dir);
  }
  log::Info("MinIO externo \u2014 backup via mc mirror");
  return backupS3External(s3Dir);
}

Status Runner::backupS3Local(const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  // Start from an empty directory in the container so that nothing of an
  // earlier run that stopped half-way is mixed into this backup; an empty
  // bucket still gives a directory to copy out.
  std::string line = std::string("rm -rf ") + kContainerBackupDir + " && mkdir -p " + kContainerBackupDir + " && " +
                     mcAliasLine("local", kLocalMinioURL, minio) + " && mc mirror " +
                     ShellQuote("local/" + minio.Bucket) + " " + kContainerBackupDir;
  auto mirror = runner().Run(mcExec(kMinioContainer, line, minio));
  if (!mirror.ok()) return Fail(commandError("mc mirror no container", mirror));

  auto cp = runner().Run(base::Command::Combined(
      {"docker", "cp", std::string(kMinioContainer) + ":" + kContainerBackupDir + "/.", s3Dir}));
  if (!cp.ok()) return Fail(commandError("docker cp", cp));

  (void)runner().Run(base::Command::Quiet({"docker", "exec", kMinioContainer, "rm", "-rf", kContainerBackupDir}));
  return {};
}

Status Runner::backupS3External(const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  std::string line = mcAliasLine("remote", minio.Endpoint, minio) + " && mc mirror " +
                     ShellQuote("remote/" + minio.Bucket) + " /backup/";
  auto out = runner().Run(mcRun(s3Dir + ":/backup", line, minio));
  if (!out.ok()) return Fail(commandError("mc mirror externo", out));
  return {};
}

}  // namespace qor::backup
