// The platform on a real Docker engine: the real qorctl binary in the
// sandbox's private mount namespace, a dockerd and a registry of this suite's
// own (tests/engine/engine.sh), and stand-in images built from Debian
// packages (tests/engine/images). The tests run in order and build on each
// other: install, status, backup and restore, the management runner, Redis
// stopped by hand, an upgrade to a good tag and one to a tag that never
// becomes healthy, stop, and an install from an image archive with the
// registry stopped.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrepared = "/etc/qor-prepared/qor.yml";
constexpr const char* kInstalled = "/opt/qor/etc/qor.yml";
constexpr const char* kDockerBin = "/usr/bin/docker";
constexpr auto kLongRun = std::chrono::milliseconds(15min);

std::string engineScript() { return std::string(QOR_SOURCE_DIR) + "/tests/engine/engine.sh"; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

base::ProcessOutput run(std::vector<std::string> argv, std::chrono::milliseconds limit = 0ms) {
  base::Command c = base::Command::Collect(std::move(argv));
  c.timeout = limit;
  return base::RealProcessRunner().Run(c);
}

// Everything the tests share: one engine, one registry, one sandbox.
struct World {
  std::unique_ptr<Sandbox> sb;
  std::string state;     // the engine's sockets, logs and registry storage
  std::string port;      // the registry's, on 127.0.0.1
  std::string registry;  // the platform's registry as the configuration names it
  std::string tag;       // the prepared file's tag, installed first
  std::string next;      // the same images under another tag: a good upgrade
  std::string broken;    // the same, but a worker agent that never becomes healthy
  std::string setup_error;
  config::Config installed;  // the configuration install saved
};

World* g = nullptr;

std::string freePort() {
  // The kernel's choice among the ephemeral ports, released at once.
  auto out =
      run({"python3", "-c", "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"});
  return base::TrimSpace(out.out);
}

base::ProcessOutput Docker(std::vector<std::string> args, std::chrono::milliseconds limit = 5min) {
  std::vector<std::string> argv = {kDockerBin, "-H", "unix://" + g->state + "/docker.sock"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, limit);
}

std::string DockerOut(std::vector<std::string> args) {
  auto r = Docker(std::move(args));
  EXPECT_TRUE(r.ok()) << r.err;
  return base::TrimSpace(r.out);
}

std::map<std::string, std::string> engineEnv() {
  return {{"DOCKER_HOST", "unix://" + g->state + "/docker.sock"}, {"DOCKER_CONFIG", g->state + "/docker-config"}};
}

// qorctl as the operator runs it, against the suite's engine.
RunResult Qor(const std::vector<std::string>& args) {
  return g->sb->RunArgv(g->sb->CommandLine(args, engineEnv()), "", kLongRun);
}

// The same, with the suite's build of qorctl whose health wait is shorter.
RunResult QorShortWait(const std::vector<std::string>& args) {
  auto argv = g->sb->CommandLine(args, engineEnv());
  std::replace(argv.begin(), argv.end(), std::string(QORCTL_BIN), std::string(QOR_ENGINE_BIN));
  return g->sb->RunArgv(argv, "", kLongRun);
}

// A step's own report in the suite's log (the engine script's timings).
void Note(const std::string& text) {
  for (const auto& line : base::Split(base::TrimSpace(text), '\n')) std::printf("[ engine   ] %s\n", line.c_str());
  std::fflush(stdout);
}

// name -> "state|health" of every container of the engine.
std::map<std::string, std::string> Containers() {
  std::map<std::string, std::string> out;
  auto ids = DockerOut({"ps", "-aq"});
  if (ids.empty()) return out;
  std::vector<std::string> argv = {"inspect", "--format",
                                   "{{.Name}}|{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}"
                                   "{{else}}none{{end}}|{{.State.ExitCode}}"};
  for (auto& id : base::Split(ids, '\n')) argv.push_back(id);
  for (auto& line : base::Split(DockerOut(argv), '\n')) {
    auto parts = base::Split(line, '|');
    if (parts.size() != 4) continue;
    out[parts[0].substr(1)] = parts[1] + "|" + parts[2] + (parts[1] == "exited" ? "|" + parts[3] : "");
  }
  return out;
}

// Every container of the platform running (healthy where it has a health
// check), the bucket's one-shot set-up finished with status 0.
void ExpectPlatformUp(const std::vector<std::string>& names, const std::string& context = "") {
  SCOPED_TRACE(context);
  auto got = Containers();
  for (const auto& n : names) {
    if (n.ends_with("-init")) {
      EXPECT_EQ(got[n], "exited|none|0") << n;
    } else {
      EXPECT_TRUE(got[n] == "running|healthy" || got[n] == "running|none") << n << ": " << got[n];
    }
  }
}

const std::vector<std::string> kFull = {"manager-db",       "manager-redis",      "manager-minio", "manager-minio-init",
                                        "manager-balancer", "manager-frontend",   "manager-task",  "manager-api",
                                        "worker-agent-db",  "worker-agent-redis", "worker-agent",  "alert-report-redis",
                                        "alert-report"};

std::string Psql(const std::string& container, const config::InfraServiceConfig& db, const std::string& sql) {
  return DockerOut({"exec", container, "psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-U", db.User, "-d",
                    db.Name, "-c", sql});
}

// One mc line in the object store's container, with the secret in the environment.
base::ProcessOutput Mc(const std::string& line) {
  const auto& m = g->installed.Services.ManagerMinio;
  std::vector<std::string> argv = {kDockerBin,
                                   "-H",
                                   "unix://" + g->state + "/docker.sock",
                                   "exec",
                                   "-e",
                                   "S3_SECRET",
                                   "manager-minio",
                                   "sh",
                                   "-c",
                                   "mc alias set t http://127.0.0.1:9000 " + base::ShellQuote(m.AccessKey) +
                                       " \"$S3_SECRET\" >/dev/null && " + line};
  base::Command c = base::Command::Collect(argv);
  c.env.emplace_back("S3_SECRET", m.SecretKey);
  return base::RealProcessRunner().Run(c);
}

std::string startedAt(const std::string& name) {
  return DockerOut({"inspect", "--format", "{{.State.StartedAt}}", name});
}

std::string containerID(const std::string& name) { return DockerOut({"inspect", "--format", "{{.Id}}", name}); }

// The services whose images are not the platform's own: an upgrade never
// stops them. (The bucket's one-shot set-up is not one: Compose runs it again
// with its stack, and it ends with status 0 as before.)
const std::vector<std::string> kDataServices = {"manager-db",        "manager-redis",   "manager-minio",
                                                "manager-balancer",  "worker-agent-db", "worker-agent-redis",
                                                "alert-report-redis"};
// The platform's containers and the image each runs.
const std::vector<std::pair<std::string, std::string>> kAppImages = {{"manager-frontend", "manager-frontend"},
                                                                     {"manager-task", "manager-api"},
                                                                     {"manager-api", "manager-api"},
                                                                     {"worker-agent", "worker-agent"},
                                                                     {"alert-report", "alert-report"}};

std::map<std::string, std::string> startTimes(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& n : names) out[n] = startedAt(n);
  return out;
}

// Every platform container runs its image under `tag`, from the configured registry.
void ExpectAppTag(const std::string& tag) {
  for (const auto& [container, image] : kAppImages) {
    EXPECT_EQ(DockerOut({"inspect", "--format", "{{.Config.Image}}", container}),
              g->registry + "/qorvane/" + image + ":" + tag)
        << container;
  }
}

// The line that follows `label` in a report.
std::string after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return "";
  return base::TrimSpace(base::Split(text.substr(at + label.size()), '\n')[0]);
}

// status --json exits 0 within a couple of the containers' health intervals.
int waitStatusOk() {
  int code = -1;
  for (int i = 0; i < 40 && code != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(3s);
    code = Qor({"status", "--json"}).exit_code;
  }
  return code;
}

class EngineE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g = new World;
    if (!SandboxAvailable()) return;  // each test then skips with the reason
    g->sb = std::make_unique<Sandbox>();
    g->state = g->sb->dir() + "/engine";
    g->port = freePort();
    // dockerd sees the sandbox's /opt, where qorctl writes the files the
    // stacks bind-mount (the balancer's, the runner's queue).
    auto started = run({engineScript(), "start", g->state, g->sb->dir() + "/opt/upper", g->port}, 5min);
    if (!started.ok()) {
      g->setup_error = "engine did not start: " + started.err;
      return;
    }
    base::MkdirAll(g->state + "/docker-config/cli-plugins", 0755);
    ::symlink(QOR_COMPOSE_V2, (g->state + "/docker-config/cli-plugins/docker-compose").c_str());

    Sandbox& sb = *g->sb;
    sb.AddFake("docker", std::string("exec ") + kDockerBin + " \"$@\"");
    // No systemd in the sandbox: units are written and never started; the
    // stacks come up through Compose, as install and start do.
    sb.AddFake("systemctl", "[ \"$1\" = is-active ] && exit 3; exit 0");

    auto cfg = config::NewDefault();
    cfg.Tenant.Slug = "acme";
    cfg.Manager.HTTPPort = 18080;
    cfg.Manager.HTTPSPort = 18443;
    cfg.Manager.BalancerURL = "https://172.17.0.1:18443";
    g->tag = cfg.Platform.ImageTag;
    g->next = "engine-next";
    g->broken = "engine-broken";
    // The platform's images come from the suite's registry, named in the
    // prepared file as an operator names a private mirror. (config set
    // refuses to edit a prepared file: it lacks the secrets install makes.)
    g->registry = "127.0.0.1:" + g->port;
    cfg.Platform.Registry = g->registry;
    sb.WriteHostFile(kPrepared, config::Marshal(cfg).value(), 0600);
    Note(started.err);

    auto built = run({engineScript(), "images", g->state, g->registry, g->tag, g->next, g->broken}, 60min);
    Note(built.err);
    if (!built.ok()) {
      g->setup_error = "stand-in images: " + built.err;
      return;
    }
  }

  static void TearDownTestSuite() {
    if (g->sb && !g->state.empty()) {
      auto stopped = run({engineScript(), "stop", g->state}, 5min);
      EXPECT_TRUE(stopped.ok()) << stopped.err;
    }
    delete g;
    g = nullptr;
  }

  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    ASSERT_TRUE(g->setup_error.empty()) << g->setup_error;
  }

  static void Installed() {
    auto saved = config::ParseYAML(g->sb->ReadHostFile(kInstalled));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    g->installed = *saved;
  }
};

TEST_F(EngineE2E, InstallFullComesUpHealthyAndProvisioned) {
  auto r = Qor({"--config", kPrepared, "install", "full", "--yes", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << run({"tail", "-50", g->state + "/dockerd.log"}).out;
  EXPECT_TRUE(Has(r.out, "Instalacao concluida com sucesso!")) << r.out;
  ExpectPlatformUp(kFull);
  Installed();
  const auto& c = g->installed;

  // The tenant and its administrator are in the manager's database.
  EXPECT_EQ(Psql("manager-db", c.Services.ManagerDB, "SELECT slug FROM tenants_tenant"), "acme");
  EXPECT_EQ(
      Psql("manager-db", c.Services.ManagerDB, "SELECT username || ' ' || is_superuser FROM tenant_acme.auth_user"),
      c.Tenant.AdminUser + " true");
  // The server UUID went to the configuration and to the worker's container.
  const std::string uuid = Psql("manager-db", c.Services.ManagerDB, "SELECT uuid FROM tenant_acme.core_uuidserver");
  EXPECT_EQ(uuid.size(), 36u) << uuid;
  EXPECT_EQ(c.Worker.ConsoleUUIDServer, uuid);
  EXPECT_TRUE(
      Has(DockerOut({"inspect", "--format", "{{json .Config.Env}}", "worker-agent"}), "MANAGER_UUID_SERVER=" + uuid));

  // The balancer serves the routes of our balancer files: the API behind
  // /api (with the forwarded-proto header), the console behind /console.
  auto api = run({"curl", "-sk", "https://127.0.0.1:18443/api/health"});
  EXPECT_TRUE(Has(api.out, "\"tenants\": [\"acme\"]")) << api.out << api.err;
  EXPECT_TRUE(Has(api.out, "\"proto\": \"https\"")) << api.out;
  auto console = run({"curl", "-sk", "https://127.0.0.1:18443/console/"});
  EXPECT_TRUE(Has(console.out, "QOR Console")) << console.out << console.err;
  // Plain HTTP is sent to HTTPS on the port the host publishes.
  auto plain = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "http://127.0.0.1:18080/x"});
  EXPECT_EQ(plain.out, "302 https://127.0.0.1:18443/x");
  auto followed = run({"curl", "-skL", "http://127.0.0.1:18080/console/"});
  EXPECT_TRUE(Has(followed.out, "QOR Console")) << followed.out << followed.err;

  // The platform's images came from the registry the configuration names.
  EXPECT_EQ(c.Platform.Registry, g->registry);
  ExpectAppTag(g->tag);
}

// Run again, as a script that runs it on every boot would: nothing to
// install is a success, and nothing that runs is touched.
TEST_F(EngineE2E, InstallAgainOnAnInstalledHostChangesNothing) {
  const auto before = startTimes(kFull);
  auto r = Qor({"--config", kPrepared, "install", "full", "--yes", "--skip-checks"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Nada a instalar")) << r.out;
  EXPECT_EQ(startTimes(kFull), before);
}

TEST_F(EngineE2E, StatusFollowsAContainerStoppedByHandAndStartBringsItBack) {
  auto r = Qor({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["ok"], true);

  DockerOut({"stop", "alert-report"});
  r = Qor({"status", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  bool seen = false;
  for (const auto& s : doc["stacks"]) {
    for (const auto& c : s["containers"]) {
      if (c["name"] == "alert-report") {
        seen = true;
        EXPECT_EQ(c["ok"], false);
        EXPECT_EQ(c["state"], "exited");
      } else {
        EXPECT_EQ(c["ok"], true) << c;
      }
    }
  }
  EXPECT_TRUE(seen) << r.out;

  r = Qor({"start", "alert-report"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Health comes with the container's first check, a little after the start.
  EXPECT_EQ(waitStatusOk(), 0);
  ExpectPlatformUp(kFull);
}

TEST_F(EngineE2E, BackupAndRestoreBringBackRowsAndObjects) {
  const auto& db = g->installed.Services.ManagerDB;
  const std::string bucket = g->installed.Services.ManagerMinio.Bucket;
  Psql("manager-db", db,
       "CREATE TABLE notes (id int PRIMARY KEY, body text); "
       "INSERT INTO notes VALUES (1, 'um'), (2, 'dois com '' aspas')");
  auto put = Mc("printf 'versao 1' > /tmp/a && printf 'fica' > /tmp/b && mc cp /tmp/a t/" + bucket +
                "/docs/a.txt && mc cp /tmp/b t/" + bucket + "/b.txt");
  ASSERT_TRUE(put.ok()) << put.out << put.err;

  auto r = Qor({"backup", "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto at = r.out.find("Backup salvo em: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string archive = base::TrimSpace(base::Split(r.out.substr(at + 17), '\n')[0]);

  // Afterwards: a row changed, one removed, one added; an object changed in place.
  Psql("manager-db", db,
       "UPDATE notes SET body = 'mudou' WHERE id = 1; DELETE FROM notes WHERE id = 2; "
       "INSERT INTO notes VALUES (3, 'novo')");
  ASSERT_TRUE(Mc("printf 'versao 2' > /tmp/a && mc cp /tmp/a t/" + bucket + "/docs/a.txt").ok());

  r = Qor({"restore", archive, "--all", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Psql("manager-db", db, "SELECT string_agg(id || ':' || body, ',' ORDER BY id) FROM notes"),
            "1:um,2:dois com ' aspas");
  EXPECT_EQ(Mc("mc cat t/" + bucket + "/docs/a.txt").out, "versao 1");
  EXPECT_EQ(Mc("mc cat t/" + bucket + "/b.txt").out, "fica");
  // The platform is still (or again) up after the restore.
  EXPECT_EQ(waitStatusOk(), 0);
}

TEST_F(EngineE2E, ManagementRunnerRestartsAndRecreatesTheWorker) {
  const std::string queue = "/opt/qor/var/management-queue";
  ASSERT_TRUE(g->sb->HostExists(queue + "/")) << "install sets up the queue directory";
  const std::string script = "/opt/qor/scripts/management-runner.sh";
  ASSERT_TRUE(g->sb->HostExists(script));
  const std::string locks = g->sb->dir() + "/runner-lock";
  base::MkdirAll(locks, 0700);
  auto runner = [&] {
    // The runner as its unit starts it: root, the real tools on PATH.
    auto argv = g->sb->CommandLine({}, engineEnv());
    argv.pop_back();
    for (auto& a : argv) {
      if (a.starts_with("PATH=")) a = "PATH=" + g->sb->bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    }
    argv.insert(argv.end(), {"env", "MGMT_LOCK_DIR=" + locks, "bash", script});
    return g->sb->RunArgv(argv, "", kLongRun);
  };

  const std::string before = startedAt("worker-agent");
  const std::string id = DockerOut({"inspect", "--format", "{{.Id}}", "worker-agent"});
  g->sb->WriteHostFile(queue + "/queue.ndjson",
                       "{\"id\":\"r1\",\"action\":\"Restart Worker\",\"target\":\"worker-agent\",\"user\":\"ana\"}\n",
                       0644);
  auto r = runner();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string audit = g->sb->ReadHostFile(queue + "/audit.log");
  EXPECT_TRUE(Has(audit, "r1") && Has(audit, "success")) << audit;
  EXPECT_NE(startedAt("worker-agent"), before);
  EXPECT_EQ(DockerOut({"inspect", "--format", "{{.Id}}", "worker-agent"}), id) << "a restart keeps the container";

  g->sb->WriteHostFile(queue + "/queue.ndjson",
                       "{\"id\":\"r2\",\"action\":\"Recreate Worker\",\"target\":\"worker-agent\",\"user\":\"ana\"}\n",
                       0644);
  r = runner();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  audit = g->sb->ReadHostFile(queue + "/audit.log");
  EXPECT_TRUE(Has(audit, "r2") && Has(audit.substr(audit.find("r2")), "success")) << audit;
  EXPECT_NE(DockerOut({"inspect", "--format", "{{.Id}}", "worker-agent"}), id) << "a recreate makes a new container";
  EXPECT_EQ(DockerOut({"inspect", "--format", "{{.State.Status}}", "worker-agent"}), "running");
  // The new container has the configuration of the stack's Compose file.
  EXPECT_TRUE(Has(DockerOut({"inspect", "--format", "{{json .Config.Env}}", "worker-agent"}),
                  "MANAGER_UUID_SERVER=" + g->installed.Worker.ConsoleUUIDServer));
}

// Redis is its container's first process: docker stop's SIGTERM reaches it
// and it shuts down by itself (status 0, where a kill at the end of the grace
// period gives 137). It keeps asking for its password, which is on no
// process's argument list.
TEST_F(EngineE2E, RedisStopsCleanlyAndStillWantsItsPassword) {
  const auto& s = g->installed.Services;
  const std::vector<std::pair<std::string, std::string>> redis = {{"manager-redis", s.ManagerRedis.Password},
                                                                  {"worker-agent-redis", s.WorkerRedis.Password},
                                                                  {"alert-report-redis", s.AlertRedis.Password}};
  for (const auto& [name, password] : redis) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(DockerOut({"exec", name, "cat", "/proc/1/comm"}), "redis-server");
    const std::string cmdlines =
        DockerOut({"exec", name, "sh", "-c", "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' <\"$f\"; echo; done"});
    EXPECT_NE(cmdlines, "");
    EXPECT_FALSE(Has(cmdlines, password)) << cmdlines;
    auto anonymous = Docker({"exec", name, "env", "-u", "REDISCLI_AUTH", "redis-cli", "ping"});
    EXPECT_TRUE(Has(anonymous.out + anonymous.err, "NOAUTH")) << anonymous.out << anonymous.err;
    EXPECT_EQ(DockerOut({"exec", name, "redis-cli", "ping"}), "PONG");

    auto stopped = Docker({"stop", name});
    EXPECT_TRUE(stopped.ok()) << stopped.err;
    EXPECT_EQ(DockerOut({"inspect", "--format", "{{.State.ExitCode}}", name}), "0");
    EXPECT_TRUE(Has(Docker({"logs", "--tail", "20", name}).out, "ready to exit"));
    DockerOut({"start", name});
  }
  EXPECT_EQ(waitStatusOk(), 0);
  ExpectPlatformUp(kFull);
}

// The same images under a new tag: the platform's containers move to it one
// stack at a time, the data services and the balancer keep running (their
// start times do not change), and every container ends healthy.
TEST_F(EngineE2E, UpgradeToAGoodTagKeepsTheDataServicesRunning) {
  const auto before = startTimes(kDataServices);
  std::map<std::string, std::string> ids;
  for (const auto& app : kAppImages) ids[app.first] = containerID(app.first);

  auto r = Qor({"upgrade", "--version", g->next});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Upgrade concluido!")) << r.out;
  EXPECT_NE(after(r.out, "Backup de antes do upgrade: "), "") << r.out;
  EXPECT_EQ(startTimes(kDataServices), before) << r.out;
  for (const auto& app : kAppImages) EXPECT_NE(containerID(app.first), ids[app.first]) << app.first;
  ExpectAppTag(g->next);
  ExpectPlatformUp(kFull);
  Installed();
  EXPECT_EQ(g->installed.Platform.ImageTag, g->next);
  auto api = run({"curl", "-sk", "https://127.0.0.1:18443/api/health"});
  EXPECT_TRUE(Has(api.out, "\"tenants\": [\"acme\"]")) << api.out << api.err;
}

// A tag whose worker agent never becomes healthy: the upgrade waits its limit
// (the suite's build waits 1 minute), puts the previous tag back in the
// configuration, the Compose files and the containers, and says so with
// status 1. The backup it took first restores.
TEST_F(EngineE2E, UpgradeToATagThatNeverBecomesHealthyRollsBackByItself) {
  const std::string previous = g->installed.Platform.ImageTag;
  ASSERT_NE(previous, g->broken);
  const auto before = startTimes(kDataServices);
  const std::string alertReport = containerID("alert-report");

  auto r = QorShortWait({"upgrade", "--version", g->broken});
  ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Upgrade desfeito.")) << r.out;
  EXPECT_EQ(after(r.out, "Containers que falharam: "), "worker-agent") << r.out;
  EXPECT_TRUE(Has(r.out, "este build nunca fica healthy")) << "the failed container's last log lines\n" << r.out;
  EXPECT_EQ(after(r.out, "Tag em execucao: "), previous + " (imagens anteriores, healthy)") << r.out;
  const std::string archive = after(r.out, "Backup de antes do upgrade: ");
  ASSERT_NE(archive, "") << r.out;

  // The previous tag, everywhere, healthy; nothing else stopped.
  Installed();
  EXPECT_EQ(g->installed.Platform.ImageTag, previous);
  for (const char* stack : {"manager", "worker", "alert-report"}) {
    const std::string file = g->sb->ReadHostFile(std::string("/opt/qor/etc/docker-compose-") + stack + ".yml");
    EXPECT_TRUE(Has(file, ":" + previous + "\n")) << stack;
    EXPECT_FALSE(Has(file, g->broken)) << stack;
  }
  ExpectAppTag(previous);
  ExpectPlatformUp(kFull);
  EXPECT_EQ(startTimes(kDataServices), before);
  EXPECT_EQ(containerID("alert-report"), alertReport) << "the stack after the failed one was never touched";

  // The archive the report names holds the state before the upgrade: a row
  // written since is gone after the restore the report would give.
  const auto& db = g->installed.Services.ManagerDB;
  Psql("manager-db", db, "INSERT INTO notes VALUES (9, 'depois do backup')");
  auto restored = Qor({"restore", archive, "--config", "--db", "--yes"});
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(Psql("manager-db", db, "SELECT string_agg(id || ':' || body, ',' ORDER BY id) FROM notes"),
            "1:um,2:dois com ' aspas");
  EXPECT_EQ(waitStatusOk(), 0);
  Installed();
  EXPECT_EQ(g->installed.Platform.ImageTag, previous);
}

TEST_F(EngineE2E, StopLeavesNoContainerRunning) {
  auto r = Qor({"stop"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(DockerOut({"ps", "-q"}), "");
  r = Qor({"status", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.out;
}

TEST_F(EngineE2E, ImagesFromAnArchiveInstallWithTheRegistryStopped) {
  // The archive travels outside the installation, to a host that starts bare
  // and installs the tag this one runs.
  auto prepared = config::ParseYAML(g->sb->ReadHostFile(kPrepared));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  prepared->Platform.ImageTag = g->installed.Platform.ImageTag;
  g->sb->WriteHostFile(kPrepared, config::Marshal(*prepared).value(), 0600);
  const std::string archive = "/opt/carry/qor-images.tar";
  ASSERT_TRUE(base::MkdirAll(g->sb->HostPath("/opt/carry"), 0700));
  auto r = Qor({"images", "save", archive});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto listed = run({"tar", "-tf", g->sb->HostPath(archive)});
  ASSERT_TRUE(listed.ok()) << listed.err;
  EXPECT_EQ(base::Split(listed.out, '\n')[0], "qor-images.json");

  // A bare host: no container, volume or image of the platform, no
  // installation, and no registry to pull from.
  for (const auto& c : base::Split(DockerOut({"ps", "-aq"}), '\n')) {
    if (!c.empty()) DockerOut({"rm", "-f", "-v", c});
  }
  DockerOut({"volume", "prune", "-f"});
  auto refs = DockerOut({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  for (const auto& ref : base::Split(refs, '\n')) {
    if (!ref.empty() && !ref.starts_with("qor-engine/") && !Has(ref, "<none>")) DockerOut({"rmi", ref});
  }
  for (const char* dir : {"/opt/qor", "/etc/zolt", "/etc/systemd/system"}) {
    ASSERT_TRUE(base::RemoveAll(g->sb->HostPath(dir)));
  }
  auto stopped = run({engineScript(), "registry-stop", g->state});
  ASSERT_TRUE(stopped.ok()) << stopped.err;

  r = Qor({"images", "load", archive});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "imagens carregadas")) << r.out;

  // check: the registry cannot be reached, and that is only a warning now.
  r = Qor({"--config", kPrepared, "check", "full", "--json"});
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
  // (A loopback registry needs no DNS: that line stays ok.)
  int warned = 0;
  for (const auto& c : doc["checks"]) {
    if (c["id"].get<std::string>().starts_with("registry.")) {
      EXPECT_NE(c["level"], "fail") << c;
      if (c["level"] == "warn") ++warned;
    }
  }
  EXPECT_GT(warned, 0) << r.out;

  g->sb->ClearCalls();
  r = Qor({"--config", kPrepared, "install", "full", "--yes", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectPlatformUp(kFull, r.out + r.err);
  for (const auto& call : g->sb->Calls("docker")) EXPECT_FALSE(Has(call, " pull")) << call;
  Installed();
  EXPECT_EQ(Psql("manager-db", g->installed.Services.ManagerDB, "SELECT slug FROM tenants_tenant"), "acme");
}

}  // namespace
}  // namespace qor::testing
