#include "backup/restore.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "backup/copy.hpp"
#include "backup/interrupt.hpp"
#include "backup/minio.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"

namespace qor::backup {

using base::JoinPath;
using base::ShellQuote;

const char* const kCleanDatabaseSQL =
    "DO $qor$ DECLARE s name; BEGIN "
    "FOR s IN SELECT nspname FROM pg_namespace WHERE nspname NOT IN ('pg_catalog', 'information_schema') "
    "AND nspname NOT LIKE 'pg\\_%' LOOP EXECUTE format('DROP SCHEMA %I CASCADE', s); END LOOP; END $qor$; "
    "CREATE SCHEMA public;";

namespace {

// The first line of psql's output that reports an error, or its first line.
std::string firstError(const std::string& text) {
  auto lines = base::SplitLines(base::TrimSpace(text));
  for (const auto& l : lines) {
    if (l.find("ERROR:") != std::string::npos || l.find("FATAL:") != std::string::npos) return base::TrimSpace(l);
  }
  return lines.empty() ? "" : base::TrimSpace(lines.front());
}

}  // namespace

Result<VerifyReport> InspectArchive(const ArchiveFile& archive, const Progress& progress) {
  auto scan = scanTarGz(archive, kManifestName, progress);
  if (!scan) return Fail(Wrap(scan.error(), "archive danificado"));
  VerifyReport r;
  r.scan = std::move(*scan);
  if (r.scan.final) {
    auto m = ParseManifest(*r.scan.final);
    if (!m) {
      r.manifest_error = Wrap(m.error(), "archive danificado");
      return r;
    }
    r.problems = ManifestProblems(r.scan, *m);
    r.manifest = std::move(*m);
  }
  return r;
}

Result<VerifyReport> VerifyArchive(const ArchiveFile& archive, const Progress& progress) {
  auto r = InspectArchive(archive, progress);
  if (!r) return r;
  if (r->manifest_error) return Fail(*r->manifest_error);
  if (r->manifest) {
    if (auto s = CheckAgainstManifest(r->scan, *r->manifest); !s) return Fail(s.error());
  }
  return r;
}

std::vector<std::string> ArchiveParts(const VerifyReport& r) {
  if (r.manifest) return r.manifest->parts;
  auto hasDir = [&r](const char* d) {
    return std::find(r.scan.dirs.begin(), r.scan.dirs.end(), d) != r.scan.dirs.end();
  };
  std::vector<std::string> parts;
  if (hasDir("config") || hasDir("env-config")) parts.emplace_back("config");
  if (hasDir("db")) parts.emplace_back("db");
  const auto buckets = BucketDirs();
  if (std::any_of(buckets.begin(), buckets.end(), [&](const std::string& d) { return hasDir(d.c_str()); })) {
    parts.emplace_back("s3");
  }
  return parts;
}

Result<RestoreResult> Restorer::Run(const ArchiveFile& archive, const VerifyReport& verified,
                                    const RestoreRequest& req) {
  // A private fresh directory per run, locked while the run lives: whatever
  // a killed run left behind never mixes into this one, and goes now.
  auto work = WorkDir::Create(paths_.Tmp, "restore", &logger_);
  if (!work) return Fail(work.error());
  const std::string* extractDir = &work->path();

  // Room for every file, a block of slack each, before anything is written.
  struct statvfs fs {};
  if (::statvfs(extractDir->c_str(), &fs) == 0) {
    uint64_t need = verified.scan.total_bytes + (verified.scan.entries + 256) * 4096;
    uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (avail < need) {
      return Fail(Errorf("espaco insuficiente em {} para extrair o backup: necessarios {} MiB, livres {} MiB",
                         paths_.Tmp, (need + (1 << 20) - 1) >> 20, avail >> 20));
    }
  }
  step("extraindo");
  Progress extracted;
  if (progress_) extracted = [this, &verified](uint64_t done) { progress_(done, verified.scan.total_bytes); };
  // The same open file that was verified, checked again member by member:
  // a file changed in place since is refused, not restored.
  if (auto s = extractTarGz(archive, *extractDir, &verified.scan, extracted); !s) {
    if (s.error().Is(ArchiveChanged())) return Fail(Wrap(s.error(), "restore recusado; nada foi restaurado"));
    return Fail(Wrap(s.error(), "extraindo archive"));
  }
  std::string top = JoinPath(*extractDir, verified.scan.top);

  // Every selected part must be in the archive, and an archived qor.yml
  // must load, before anything on the host changes.
  auto hasDir = [&](const std::string& d) { return base::IsDirectory(JoinPath(top, d)); };
  if (req.config && !hasDir("config") && !hasDir("env-config")) {
    return Fail(Error("o backup nao contem configuracao; nada foi restaurado"));
  }
  if (req.db && !hasDir("db")) return Fail(Error("o backup nao contem databases; nada foi restaurado"));
  const auto buckets = BucketDirs();
  if (req.s3 && std::none_of(buckets.begin(), buckets.end(), hasDir)) {
    return Fail(Error("o backup nao contem arquivos S3/MinIO; nada foi restaurado"));
  }
  if (req.config) {
    std::string qorYml = JoinPath(top, "config/qor.yml");
    if (base::PathExists(qorYml)) {
      if (auto loaded = config::Load(qorYml); !loaded) {
        return Fail(Wrap(loaded.error(), "o qor.yml do backup nao pode ser carregado; nada foi restaurado"));
      }
    }
  }

  RestoreResult res;
  if (req.safety_copy) {
    Runner backup(cfg_, paths_, dirs_, runner_, clock_, logger_, id_);
    backup.PinContainerTag(tag_);
    BackupRequest b;
    b.config = req.config ? Want::IfAny : Want::No;
    b.db = req.db ? Want::IfAny : Want::No;
    b.s3 = req.s3 ? Want::IfAny : Want::No;
    b.base_name = "qor-backup-pre-restore-" + base::LocalStamp(clock_.Now());
    b.allow_empty = true;
    step("copia de seguranca");
    logger_.Info("copia de seguranca antes do restore");
    auto made = backup.Run(b);
    if (!made) return Fail(Wrap(made.error(), "copia de seguranca antes do restore; nada foi restaurado"));
    res.safety_copy = made->archive;
    if (!res.safety_copy.empty() && onSafetyCopy_) onSafetyCopy_(res.safety_copy);
  }

  struct Part {
    bool selected;
    const char* name;
    const char* step;     // the progress line
    const char* record;   // the log record
    const char* failure;  // what a failure is wrapped with
    Status (Restorer::*restore)(const std::string&);
  };
  const Part parts[] = {
      {req.config, "config", "configuracao", "restaurando configuracao", "restore config", &Restorer::restoreConfig},
      {req.db, "db", "databases", "restaurando databases", "restore db", &Restorer::restoreDB},
      {req.s3, "s3", "S3/MinIO", "restaurando S3/MinIO", "restore s3", &Restorer::restoreS3}};
  for (size_t i = 0; i < std::size(parts); ++i) {
    const auto& p = parts[i];
    if (!p.selected) continue;
    step(p.step);
    logger_.Info(p.record);
    auto s = InterruptGuard::Check();
    if (s) s = (this->*p.restore)(top);
    if (!s) {
      Error err = Wrap(s.error(), p.failure);
      if (res.restored.empty()) return Fail(err);
      std::vector<std::string> missing;
      for (size_t k = i; k < std::size(parts); ++k) {
        if (parts[k].selected) missing.emplace_back(parts[k].name);
      }
      return Fail(Wrapf(err, "restore parcial: restaurado: {}; nao restaurado: {}: ", base::Join(res.restored, ", "),
                        base::Join(missing, ", ")));
    }
    res.restored.emplace_back(p.name);
  }
  return res;
}

Status Restorer::restoreTree(const std::string& src, const std::string& dst) {
  return base::WalkTree(src, [&](const base::WalkEntry& e) -> Status {
    std::string target = e.rel.empty() ? dst : JoinPath(dst, e.rel);
    if (S_ISDIR(e.st.st_mode)) return base::MkdirAll(target, e.st.st_mode & 0777);
    if (S_ISREG(e.st.st_mode)) return replaceFile(e.path, target, e.st.st_mode & 0777);
    return {};
  });
}

Status Restorer::restoreConfig(const std::string& top) {
  std::string cfgDir = JoinPath(top, "config");
  if (!base::PathExists(cfgDir)) logger_.Warn("diretorio config nao encontrado no backup, pulando configs centrais");
  if (base::PathExists(cfgDir)) {
    if (auto s = base::MkdirAll(paths_.Config, 0750); !s) return s;
    std::string qorYml = JoinPath(cfgDir, "qor.yml");
    if (base::PathExists(qorYml)) {
      // The file holds every password of the platform: private, whatever
      // mode the file it replaces had.
      if (auto s = config::RestrictFileMode(JoinPath(paths_.Config, "qor.yml")); !s) {
        return Fail(Wrap(s.error(), "restaurando qor.yml"));
      }
      if (auto s = replaceFile(qorYml, JoinPath(paths_.Config, "qor.yml"), config::kFileMode); !s) {
        return Fail(Wrap(s.error(), "restaurando qor.yml"));
      }
      logger_.Info("qor.yml restaurado");
    }
    auto names = base::ListDir(cfgDir);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (::fnmatch("docker-compose-*.yml", n.c_str(), FNM_PERIOD) != 0) continue;
      // New Compose files get the mode the generator gives them.
      if (auto s = replaceFile(JoinPath(cfgDir, n), JoinPath(paths_.Config, n), 0640); !s) {
        return Fail(Wrapf(s.error(), "restaurando {}: ", n));
      }
    }
    std::string traefik = JoinPath(cfgDir, "traefik");
    if (base::PathExists(traefik)) {
      if (auto s = restoreTree(traefik, JoinPath(paths_.Config, "traefik")); !s) {
        return Fail(Wrap(s.error(), "restaurando traefik"));
      }
    }
  }

  std::string envDir = JoinPath(top, "env-config");
  if (!base::PathExists(envDir)) {
    logger_.Info("sem env-config no backup, pulando diretorios dos servicos");
    return {};
  }
  for (const auto& row : dirs_) {
    std::string src = JoinPath(envDir, row.Key);
    if (!base::PathExists(src)) continue;
    // The shared parent keeps its usual mode when it has to be created.
    auto made = base::MkdirAll(base::DirName(row.BasePath), 0755);
    if (made) made = base::MkdirAll(row.BasePath, 0700);
    if (!made) return Fail(Wrapf(made.error(), "criando {}: ", row.BasePath));
    logger_.Info("restaurando env config", {{"service", row.Key}, {"to", row.BasePath}});
    if (auto s = restoreTree(src, row.BasePath); !s)
      return Fail(Wrapf(s.error(), "restaurando config de {}: ", row.Key));
    if (::chmod(row.BasePath.c_str(), 0700) != 0) return Fail(ErrnoError(errno, "chmod", row.BasePath));
    std::string env = setup::EnvFilePath(row);
    if (base::PathExists(env) && ::chmod(env.c_str(), 0600) != 0) return Fail(ErrnoError(errno, "chmod", env));
  }
  return {};
}

Status Restorer::restoreDB(const std::string& top) {
  std::string dbDir = JoinPath(top, "db");
  if (!base::IsDirectory(dbDir)) return Fail(Error("diretorio db nao encontrado no backup"));
  // Each stack's databases, under the names the backup dumped them as.
  int done = 0;
  for (const auto& e : base::Stacks().All()) {
    for (const auto& d : e.Data) {
      const auto field = config::ServiceField(d.Service);
      if (d.Kind != base::DataKind::Postgres || d.BackupName.empty() || field == nullptr) continue;
      const std::string name(d.BackupName);
      const std::string container(d.Container);
      std::string dump = JoinPath(dbDir, name + ".sql");
      if (!base::PathExists(dump)) continue;
      logger_.Info(fmt::format("restaurando {}", container));
      if (auto s = pgRestore(container, dump, cfg_.Services.*field); !s) {
        return Fail(Wrapf(s.error(), "restore {}: ", name));
      }
      ++done;
    }
  }
  if (done == 0) return Fail(Error("nenhum dump de database no backup"));
  return {};
}

Status Restorer::pgRestore(const std::string& container, const std::string& dumpFile,
                           const config::InfraServiceConfig& db) {
  // Under a name of this run's own: nothing in the container put a link there.
  const std::string dump = containerTmp("restore") + ".sql";
  auto cp = run(base::Command::Combined({"docker", "cp", dumpFile, container + ":" + dump}));
  if (!cp.ok()) return Fail(commandError("docker cp", cp));

  // One transaction: the database is emptied and the dump replayed, and the
  // first error undoes both, leaving the database as it was.
  base::Command psql = base::Command::Collect({"docker", "exec", container, "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                               "--single-transaction", "-U", db.User, "-d", db.Name, "-c",
                                               kCleanDatabaseSQL, "-f", dump});
  auto out = run(psql);
  (void)run(base::Command::Quiet({"docker", "exec", container, "rm", "-f", dump}));
  if (!out.ok()) {
    std::string first = firstError(out.err + "\n" + out.out);
    return Fail(first.empty() ? Wrap(*out.error, "psql restore") : Wrapf(*out.error, "psql restore: {}: ", first));
  }
  return {};
}

Status Restorer::restoreS3(const std::string& top) {
  int done = 0;
  // Each object store the catalogue backs up, whether or not its stack is
  // installed here: where the archive holds its directory, it goes back to
  // the store the configuration names, as the backup reached it.
  std::vector<std::string> every;
  for (const auto& e : base::Stacks().All()) every.emplace_back(e.Stack);
  for (const auto& src : BucketSources(cfg_, every)) {
    const std::string dir = JoinPath(top, src.dir);
    if (!base::IsDirectory(dir)) continue;
    auto s = src.container.empty() ? restoreS3External(dir) : restoreS3Local(src.container, dir);
    if (!s) return s;
    ++done;
  }
  if (done == 0) return Fail(Error("diretorio s3 nao encontrado no backup"));
  return {};
}

Status Restorer::restoreS3Local(const std::string& container, const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  // docker cp merges into an existing directory: a name of this run's own
  // does not exist yet, so only this archive's objects are mirrored.
  const std::string dir = containerTmp("s3-restore");
  auto cp = run(base::Command::Combined({"docker", "cp", s3Dir + "/.", container + ":" + dir}));
  if (!cp.ok()) return Fail(commandError("docker cp", cp));

  // --overwrite: an object that exists in the bucket with other content is
  // replaced by the archived one instead of silently kept.
  std::string line = mcLine("local", kLocalMinioURL, minio, containerTmp("s3-restore-mc"),
                            "mirror --overwrite " + dir + " " + ShellQuote("local/" + minio.Bucket));
  auto mirror = run(mcExec(container, line, minio));
  (void)run(base::Command::Quiet({"docker", "exec", container, "rm", "-rf", dir}));
  if (!mirror.ok()) return Fail(commandError("mc mirror", mirror));
  return {};
}

Status Restorer::restoreS3External(const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  std::string line = mcLine("remote", minio.Endpoint, minio, containerTmp("s3-restore-mc"),
                            "mirror --overwrite /restore/ " + ShellQuote("remote/" + minio.Bucket));
  auto out = run(mcRun(s3Dir + ":/restore:ro", line, minio));
  if (!out.ok()) return Fail(commandError("mc mirror externo", out));
  return {};
}

}  // namespace qor::backup
