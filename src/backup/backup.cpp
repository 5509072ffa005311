/*
 * Runs one backup: gathers configuration, database dumps and bucket contents in a private work
 * directory, packs that tree into one .tar.gz and can then prune older archives. Run sets the
 * order; backupConfig, backupDB and backupS3 fill their own subdirectories and add to res.parts
 * only when they found a source, so an empty list means there is nothing to pack. The free
 * functions turn the stack table, the compose files present and the settings into source lists,
 * which the runner narrows to the requested stacks. The manifest is completed by a callback during
 * packing, once the file digests are known, and is then handed to retention. Retention starts only
 * after the archive is committed, so a failed backup prunes nothing.
 */
#include "backup/backup.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <regex>

#include "backup/archive.hpp"
#include "backup/copy.hpp"
#include "backup/interrupt.hpp"
#include "backup/manifest.hpp"
#include "backup/minio.hpp"
#include "backup/retention.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"

namespace qor::backup {

using base::JoinPath;
using base::ShellQuote;

namespace {

// Names in `dir` matching `pattern`, sorted; a missing directory gives none.
Result<std::vector<std::string>> matchingFiles(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  if (!base::PathExists(dir)) return out;
  auto names = base::ListDir(dir);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    // The pattern is tested against the bare name, but the joined path is returned, so callers can
    // copy from it directly and take BaseName for the target.
    if (::fnmatch(pattern, n.c_str(), FNM_PERIOD) == 0) out.push_back(JoinPath(dir, n));
  }
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The result is 20 characters plus the NUL for a four-digit year, well within the buffer. gmtime_r
// fills the local tm, so no static storage is shared between threads.
std::string utcStamp(base::Clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// An empty selection means no filter, so each stack passes; callers must not read it as "none".
bool shouldBackupStack(const std::vector<std::string>& stacks, std::string_view stack) {
  return stacks.empty() || has(stacks, stack);
}

// Only a single selected stack shows in the name: {"worker"} gives "qor-backup_worker-<stamp>",
// while no stack, or two and more, give "qor-backup-<stamp>". ArchiveKind parses this form back,
// so the two must change together.
std::string backupBaseName(const std::vector<std::string>& stacks, const std::string& stamp) {
  std::string suffix = stacks.size() == 1 ? "_" + stacks[0] : "";
  return "qor-backup" + suffix + "-" + stamp;
}

// Returns the part before the stamp: "qor-backup_worker-db-<8 digits>-<6 digits>-2.tar.gz" gives
// "qor-backup_worker-db", the "-2" being the suffix Run adds to a taken name. The stack part may
// itself hold hyphens and digits, since the match must still end in the stamp; an underscore
// inside it does not match. A name of another form gives an empty string, which no real kind can
// equal.
std::string ArchiveKind(const std::string& fileName) {
  static const std::regex re(R"(^(qor-backup(?:_[A-Za-z0-9-]+)?)-\d{8}-\d{6}(?:-\d+)?\.tar\.gz$)");
  std::smatch m;
  if (!std::regex_match(fileName, m, re)) return "";
  return m[1].str();
}

// A stack counts as installed when its compose file is a regular file in configDir; whether its
// containers run is not looked at. The result keeps the order of the stack table.
std::vector<std::string> InstalledStacks(const std::string& configDir) {
  std::vector<std::string> out;
  for (const auto& s : base::Stacks().All()) {
    if (base::IsRegularFile(JoinPath(configDir, s.ComposeFileName()))) out.emplace_back(s.Stack);
  }
  return out;
}

// Each result's settings pointer refers into cfg, so cfg must outlive the list and stay in place
// while it is used.
std::vector<DatabaseSource> DatabaseSources(const config::Config& cfg, const std::vector<std::string>& installed) {
  std::vector<DatabaseSource> out;
  for (const auto& e : base::Stacks().All()) {
    if (!has(installed, e.Stack)) continue;
    for (const auto& d : e.Data) {
      const auto field = config::ServiceField(d.Service);
      // The null test on field has to come before the member access below, which would otherwise
      // go through a null member pointer.
      if (d.Kind != base::DataKind::Postgres || d.BackupName.empty() || field == nullptr) continue;
      const config::InfraServiceConfig* settings = &(cfg.Services.*field);
      // A standalone stack always runs its database (it serves the
      // manager's settings); another stack only when it is local.
      if (!e.Standalone && settings->Mode != config::kModeLocal) continue;
      out.push_back({std::string(e.Stack), std::string(d.Container), std::string(d.BackupName) + ".sql", settings});
    }
  }
  return out;
}

// Covers the whole stack table, installed or not, unlike BucketSources, which looks only at the
// given stacks.
std::vector<std::string> BucketDirs() {
  std::vector<std::string> out;
  for (const auto& e : base::Stacks().All()) {
    for (const auto& d : e.Data) {
      if (d.Kind == base::DataKind::Minio && !d.BackupName.empty()) out.emplace_back(d.BackupName);
    }
  }
  return out;
}

// An empty container in a result is the mark of an external server; backupS3 chooses between
// docker cp and a client container by that alone.
std::vector<BucketSource> BucketSources(const config::Config& cfg, const std::vector<std::string>& installed) {
  std::vector<BucketSource> out;
  for (const auto& e : base::Stacks().All()) {
    if (!has(installed, e.Stack)) continue;
    for (const auto& d : e.Data) {
      const auto field = config::ServiceField(d.Service);
      if (d.Kind != base::DataKind::Minio || d.BackupName.empty() || field == nullptr) continue;
      // An external server is reached by a client container instead.
      const bool local = e.Standalone || (cfg.Services.*field).Mode == config::kModeLocal;
      out.push_back({std::string(e.Stack), std::string(d.BackupName), local ? std::string(d.Container) : ""});
    }
  }
  return out;
}

Result<BackupResult> Runner::Run(const BackupRequest& req) {
  std::string outDir = req.output_dir.empty() ? paths_.Backup : req.output_dir;
  if (auto s = base::MkdirAll(outDir, 0755); !s) return Fail(Wrap(s.error(), "criando diretorio backup"));

  std::string baseName =
      req.base_name.empty() ? backupBaseName(req.stacks, base::LocalStamp(clock_.Now())) : req.base_name;
  // A name already taken (two backups in the same second), also by a link,
  // gets a suffix: an archive is never replaced nor written through a link.
  const auto taken = [&outDir](const std::string& n) {
    // lstat looks at the name itself, so even a link whose target is gone counts as taken.
    struct stat st {};
    return ::lstat(JoinPath(outDir, n + ".tar.gz").c_str(), &st) == 0;
  };
  int suffix = 1;
  // The counter lives outside the lambda, so a later call goes on where the last one stopped:
  // base, base-2, base-3. A name that was lost to another run is therefore not tried twice.
  const auto nextFree = [&]() {
    for (;;) {
      std::string n = suffix == 1 ? baseName : baseName + "-" + std::to_string(suffix);
      ++suffix;
      if (!taken(n)) return n;
    }
  };
  // This only finds a name that is free now and reserves nothing; the no_replace commit further
  // down decides who gets it.
  std::string name = nextFree();

  // A private directory of its own per run, locked while it lives: two runs
  // in the same second never share their work, and what a killed run left
  // behind is removed here.
  auto work = WorkDir::Create(paths_.Tmp, "backup", &logger_);
  if (!work) return Fail(Wrap(work.error(), "criando diretorio tmp"));
  std::string top = JoinPath(work->path(), name);
  if (auto s = base::MkdirAll(top, 0700); !s) return Fail(Wrap(s.error(), "criando diretorio tmp"));

  BackupResult res;
  // Any value but Want::No runs the step. Want::Yes differs inside the step: finding nothing is
  // then an error instead of a skip.
  if (req.config != Want::No) {
    step("configuracao");
    logger_.Info("backup de configuracao");
    if (auto s = backupConfig(top, req, res); !s) return Fail(Wrap(s.error(), "backup config"));
  }
  if (req.db != Want::No) {
    step("databases");
    logger_.Info("backup de databases");
    if (auto s = backupDB(top, req, res); !s) return Fail(Wrap(s.error(), "backup db"));
  }
  if (req.s3 != Want::No) {
    step("S3/MinIO");
    logger_.Info("backup de S3/MinIO");
    if (auto s = backupS3(top, req, res); !s) return Fail(Wrap(s.error(), "backup s3"));
  }
  // With allow_empty the caller gets a successful result whose archive was never set, so it has to
  // look at parts before using the path.
  if (res.parts.empty()) {
    if (req.allow_empty) return res;
    return Fail(Error("nada para fazer backup neste host"));
  }
  // Last stop before packing begins; from there the archive writer checks for an interrupt itself
  // before each read.
  if (auto s = InterruptGuard::Check(); !s) return Fail(s.error());

  Manifest m;
  m.created = utcStamp(clock_.Now());
  m.host = id_.host;
  m.version = id_.version;
  m.image_tag = cfg_.Platform.ImageTag;
  m.parts = res.parts;
  // Lists the stacks the request covers, taken from the table and not from what is installed: an
  // empty request names all of them.
  for (const auto& s : base::Stacks().All()) {
    if (shouldBackupStack(req.stacks, s.Stack)) m.stacks.emplace_back(s.Stack);
  }

  std::string archive = JoinPath(outDir, name + ".tar.gz");
  ArchiveScan written;
  CreateOptions opts;
  // Makes the commit fail with ArchiveExists instead of replacing a file that appeared after
  // nextFree looked, which is the one error the loop below retries.
  opts.no_replace = true;
  opts.skipped = &res.skipped;
  opts.final_name = kManifestName;
  // Called by createTarGz after the tree has been written, when size and digest of each file are
  // known. It captures m by reference, so m.files is also filled for the retention step; a retry
  // assigns the list anew rather than adding to it.
  opts.final_text = [&m](const std::vector<FileDigest>& files) {
    m.files = files;
    return ManifestJSON(m);
  };
  opts.written = &written;
  opts.sum = &res.sum;
  if (progress_) {
    // The sum of regular file sizes is the same measure the writer reports as done, headers and
    // manifest left out, so done reaches total at the end. A failed walk is ignored because the
    // figure serves only the display.
    uint64_t total = 0;
    (void)base::WalkTree(top, [&total](const base::WalkEntry& e) -> Status {
      if (S_ISREG(e.st.st_mode)) total += static_cast<uint64_t>(e.st.st_size);
      return {};
    });
    // total is captured by value because it goes out of scope before createTarGz calls this.
    opts.progress = [this, total](uint64_t done) { progress_(done, total); };
  }
  step("compactando");
  // At most nine tries: attempts 0 to 7 may move on to another name, and a clash at attempt 8 is
  // returned as the error. Other errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    auto made = createTarGz(archive, top, name, opts);
    if (made) break;
    // Another run of the same second took the name meanwhile: the next
    // free one, with the directory inside the archive named to match.
    if (!made.error().Is(ArchiveExists()) || attempt >= 8) return Fail(Wrap(made.error(), "criando archive"));
    res.skipped.clear();
    std::string again = nextFree();
    std::string moved = JoinPath(work->path(), again);
    // Both paths lie in the work directory, so this renames in place and nothing gathered has to
    // be copied again.
    if (::rename(top.c_str(), moved.c_str()) != 0) return Fail(ErrnoError(errno, "rename", top));
    name = again;
    top = moved;
    archive = JoinPath(outDir, name + ".tar.gz");
  }
  res.archive = archive;
  for (const auto& sk : res.skipped)
    logger_.Warn("entrada nao incluida no backup", {{"path", sk.path}, {"tipo", sk.why}});

  if (req.keep > 0) {
    // The archive is already in place when pruning fails, so the error carries its path: the
    // caller sees a failure but can still find the backup.
    const auto cleanupFailed = [&archive](const Error& e) {
      return Fail(Wrapf(e, "backup salvo em {}, mas a limpeza de backups antigos falhou: ", archive));
    };
    step("verificando backups antigos");
    Progress read;
    // A total of 0 is passed because the amount to be read is not known beforehand here.
    if (progress_) read = [this](uint64_t done) { progress_(done, 0); };
    // The archive just written counts as what was written, and stays.
    auto plan = PlanRetention(outDir, id_.host, req.keep, std::chrono::system_clock::to_time_t(clock_.Now()),
                              {{archive, m, written}}, read);
    if (!plan) return cleanupFailed(plan.error());
    // Planning may take long; an interrupt noticed here still ends the run before ApplyRetention
    // is called.
    if (auto s = InterruptGuard::Check(); !s) return cleanupFailed(s.error());
    auto removed = ApplyRetention(*plan);
    if (!removed) return cleanupFailed(removed.error());
    for (const auto& e : plan->remove) {
      // Only paths reported as removed are logged, since the plan says what was intended and not
      // what happened.
      if (std::find(removed->begin(), removed->end(), e.path) == removed->end()) continue;
      logger_.Info("backup antigo removido", {{"path", e.path}, {"motivo", e.reason}});
    }
    for (const auto& e : plan->ignored) {
      logger_.Info("backup deixado de fora da limpeza", {{"path", e.path}, {"motivo", e.reason}});
      if (e.notice) res.left_alone.push_back(e);
    }
    res.removed = std::move(*removed);
  }
  return res;
}

Status Runner::backupConfig(const std::string& workDir, const BackupRequest& req, BackupResult& res) {
  std::string cfgDir = JoinPath(workDir, "config");
  if (auto s = base::MkdirAll(cfgDir, 0700); !s) return s;
  // Becomes true once something was copied, and decides whether "config" is listed as a part. The
  // two directories made here exist either way, so they alone prove nothing.
  bool any = false;

  std::string qorYml = JoinPath(paths_.Config, "qor.yml");
  if (base::PathExists(qorYml)) {
    if (auto s = base::CopyFile(qorYml, JoinPath(cfgDir, "qor.yml")); !s) {
      return Fail(Wrap(s.error(), "copiando qor.yml"));
    }
    any = true;
  }
  auto compose = matchingFiles(paths_.Config, "docker-compose-*.yml");
  if (!compose) return Fail(compose.error());
  for (const auto& f : *compose) {
    if (auto s = base::CopyFile(f, JoinPath(cfgDir, base::BaseName(f))); !s) {
      return Fail(Wrap(s.error(), "copiando compose file"));
    }
    any = true;
  }
  // Like qor.yml and the compose files, this is copied whatever stacks were requested; req.stacks
  // filters only the per-service directories below.
  std::string traefik = JoinPath(paths_.Config, "traefik");
  if (base::PathExists(traefik)) {
    if (auto s = copyDir(traefik, JoinPath(cfgDir, "traefik"), res.skipped); !s) {
      return Fail(Wrap(s.error(), "copiando traefik config"));
    }
    any = true;
  }

  std::string envDir = JoinPath(workDir, "env-config");
  if (auto s = base::MkdirAll(envDir, 0700); !s) return s;
  for (const auto& row : dirs_) {
    if (!shouldBackupStack(req.stacks, row.StackName)) continue;
    struct stat st {};
    // Only a missing path is skipped. Another failure, such as denied access, stops the backup, so
    // that configuration is not left out silently.
    if (::lstat(row.BasePath.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(ErrnoError(errno, "stat", row.BasePath));
    }
    logger_.Info("backup env config", {{"service", row.Key}, {"from", row.BasePath}});
    if (auto s = copyDir(row.BasePath, JoinPath(envDir, row.Key), res.skipped); !s) {
      return Fail(Wrapf(s.error(), "copiando config de {}: ", row.Key));
    }
    any = true;
  }
  if (!any) {
    if (req.config == Want::Yes) return Fail(Errorf("nenhum arquivo de configuracao encontrado em {}", paths_.Config));
    return {};
  }
  res.parts.emplace_back("config");
  return {};
}

Status Runner::backupDB(const std::string& workDir, const BackupRequest& req, BackupResult& res) {
  auto installed = InstalledStacks(paths_.Config);
  std::vector<DatabaseSource> sources;
  // Moving out of the list is fine because it is a temporary that lives until the loop ends, and
  // settings points into cfg_, not into the list.
  for (auto& src : DatabaseSources(cfg_, installed)) {
    if (shouldBackupStack(req.stacks, src.stack)) sources.push_back(std::move(src));
  }
  if (sources.empty()) {
    if (req.db == Want::Yes) {
      return Fail(Errorf("nenhum banco de dados local para backup neste host (stacks instalados: {})",
                         installed.empty() ? "nenhum" : base::Join(installed, ", ")));
    }
    logger_.Info("nenhum banco de dados local neste host, pulando");
    return {};
  }
  std::string dbDir = JoinPath(workDir, "db");
  if (auto s = base::MkdirAll(dbDir, 0700); !s) return s;
  for (const auto& src : sources) {
    logger_.Info(fmt::format("backup {} via pg_dump", src.container));
    // The first failed dump ends the step. The 4 cut off below is the length of ".sql", which
    // DatabaseSources appended: "worker-db.sql" is reported as "worker-db".
    if (auto s = pgDump(src, JoinPath(dbDir, src.file)); !s)
      // Named as the dump and its restore are named ("restore worker-db").
      return Fail(Wrapf(s.error(), "pg_dump {}: ", src.file.substr(0, src.file.size() - 4)));
    res.databases.push_back(src.container);
  }
  // Reached only when all dumps succeeded, so a listed "db" part is complete for the chosen
  // stacks.
  res.parts.emplace_back("db");
  return {};
}

Status Runner::pgDump(const DatabaseSource& src, const std::string& outFile) {
  // The dump streams straight from the child into a private file.
  base::Command c;
  // The arguments go as a list with no shell in between, so user and database name need no
  // quoting. Leaving out owners and privileges lets the dump be restored under a different role.
  c.argv = {"docker",           "exec", src.container,      "pg_dump",    "-U",
            src.settings->User, "-d",   src.settings->Name, "--no-owner", "--no-privileges"};
  c.out = base::Sink::File;
  c.stdout_path = outFile;
  c.stdout_mode = 0600;
  // Kept apart from stdout, so messages from pg_dump cannot end up in the SQL file and can be
  // added to the error instead.
  c.err = base::Sink::Collect;
  auto out = run(c);
  if (!out.ok()) {
    std::string detail = base::TrimSpace(out.err);
    return Fail(detail.empty() ? *out.error : Error(fmt::format("{}: {}", out.error->message(), detail), *out.error));
  }
  return {};
}

Status Runner::backupS3(const std::string& workDir, const BackupRequest& req, BackupResult& res) {
  auto installed = InstalledStacks(paths_.Config);
  // The unfiltered list is kept so that the message below can tell a host without storage from a
  // selection that leaves it out.
  auto onHost = BucketSources(cfg_, installed);
  std::vector<BucketSource> sources;
  for (auto& src : onHost) {
    if (shouldBackupStack(req.stacks, src.stack)) sources.push_back(src);
  }
  if (sources.empty()) {
    if (req.s3 == Want::Yes) {
      return Fail(Errorf("nenhum armazenamento S3/MinIO para backup neste host (stacks instalados: {})",
                         installed.empty() ? "nenhum" : base::Join(installed, ", ")));
    }
    logger_.Info(onHost.empty() ? "nenhum armazenamento S3/MinIO neste host, pulando"
                                : "S3/MinIO nao se aplica aos stacks selecionados, pulando");
    return {};
  }
  for (const auto& src : sources) {
    std::string s3Dir = JoinPath(workDir, src.dir);
    if (auto s = base::MkdirAll(s3Dir, 0700); !s) return s;
    // res.buckets gets the container name for a local server and the endpoint for an external one.
    if (!src.container.empty()) {
      logger_.Info("MinIO local \u2014 backup via docker cp", {{"container", src.container}});
      if (auto s = backupS3Local(src.container, s3Dir); !s) return s;
      res.buckets.push_back(src.container);
    } else {
      logger_.Info("MinIO externo \u2014 backup via mc mirror");
      if (auto s = backupS3External(s3Dir); !s) return s;
      res.buckets.push_back(cfg_.Services.ManagerMinio.Endpoint);
    }
  }
  res.parts.emplace_back("s3");
  return {};
}

Status Runner::backupS3Local(const std::string& container, const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  // A directory of this run's own in the container (mkdir fails on anything
  // already there); an empty bucket still gives a directory to copy out.
  // The MinIO client's configuration (its alias) lives in another, gone after.
  const std::string dir = containerTmp("s3-backup");
  // The && matters: if mkdir fails because the directory exists, the mirror does not run and
  // foreign content is not mixed in. The bucket path is quoted because a shell reads this line,
  // and its "local" must be the alias given to mcLine.
  std::string line = "mkdir -m 700 " + dir + " && " +
                     mcLine("local", kLocalMinioURL, minio, containerTmp("s3-backup-mc"),
                            "mirror " + ShellQuote("local/" + minio.Bucket) + " " + dir);
  auto mirror = run(mcExec(container, line, minio));
  if (!mirror.ok()) return Fail(commandError("mc mirror no container", mirror));

  // The trailing "/." copies what the directory holds rather than the directory itself, so objects
  // land directly in s3Dir and not one level deeper.
  auto cp = run(base::Command::Combined({"docker", "cp", container + ":" + dir + "/.", s3Dir}));
  // The copy in the container goes whatever happened to the copy out.
  (void)run(base::Command::Quiet({"docker", "exec", container, "rm", "-rf", dir}));
  // Checked only now so that a failed copy still gets past the removal above; the result of the
  // removal itself is ignored.
  if (!cp.ok()) return Fail(commandError("docker cp", cp));
  return {};
}

// The work directory is mounted at /backup in the client container, so the mirror writes straight
// into the tree to be packed. Unlike the local case, this needs no copy out and no directory to
// remove afterwards.
Status Runner::backupS3External(const std::string& s3Dir) {
  const auto& minio = cfg_.Services.ManagerMinio;
  std::string line = mcLine("remote", minio.Endpoint, minio, containerTmp("s3-backup-mc"),
                            "mirror " + ShellQuote("remote/" + minio.Bucket) + " /backup/");
  auto out = run(mcRun(s3Dir + ":/backup", line, minio));
  if (!out.ok()) return Fail(commandError("mc mirror externo", out));
  return {};
}

}  // namespace qor::backup
