// The host checks with every probe faked: each line's ok / aviso / falha and
// its reason, the commands asked of docker, the table and the JSON document.

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "fakes/swarm_answers.hpp"
#include "platform/check.hpp"

namespace qor::testing {
namespace {

using platform::CheckLevel;
using platform::CheckResult;
using platform::CheckResults;
using platform::kGiB;

const Argv kDockerVersion = {"docker", "version", "--format", "{{.Client.Version}}"};
const Argv kComposeVersion = {"docker", "compose", "version", "--short"};
const Argv kDockerInfo = {"docker", "info", "--format", "{{.DockerRootDir}}"};

// A host that passes every check; each case changes one thing.
struct Host {
  unsigned uid = 0;
  std::string os_release = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n";
  bool docker_on_path = true;
  base::ProcessOutput docker_version = Ok("24.0.7\n");
  base::ProcessOutput compose_version = Ok("v2.24.6\n");
  std::optional<base::ProcessOutput> docker_info_failure;  // else the data directory under the test's root
  uint64_t qor_free = 100 * kGiB;
  uint64_t docker_free = 100 * kGiB;
  bool disk_error = false;
  std::string meminfo = "MemTotal:       16318508 kB\nMemFree:         1000000 kB\n";
  unsigned cpus = 8;
  std::set<int> ports_taken;
  bool port_probe_error = false;
  bool resolves = true;
  Result<long> https = 401L;
  std::set<std::string> unreachable;       // "host:port"
  std::map<std::string, std::string> env;  // HTTPS_PROXY, NO_PROXY
};

struct Run {
  std::string qor;         // the context's /opt/qor
  std::string docker_dir;  // Docker's data directory as the daemon tells it
  CheckResults results;
  std::vector<std::string> disk_paths;
  std::vector<int> ports;
  std::vector<std::string> connected;
  std::vector<std::string> resolved;
  std::vector<std::string> urls;
  std::vector<std::string> proxies;  // host:port of the proxy, per proxied request
  std::vector<Argv> argvs;
};

Run RunOn(const Host& h, const config::Config& cfg, const std::string& component,
          const std::function<void(FakeContext&)>& prepare = {}) {
  FakeContext fc(FakeRunner::Mode::Strict);
  EXPECT_TRUE(base::MkdirAll(base::DirName(fc.ctx.paths.OSRelease), 0755));
  EXPECT_TRUE(base::WriteFile(fc.ctx.paths.OSRelease, h.os_release, 0644));
  if (prepare) prepare(fc);
  if (!h.docker_on_path) fc.runner.missing.insert("docker");
  fc.runner.Allow(kDockerVersion, h.docker_version);
  fc.runner.Allow(kComposeVersion, h.compose_version);
  Run run;
  run.qor = fc.ctx.paths.Qor;
  run.docker_dir = fc.root.path() + "/docker";
  EXPECT_TRUE(base::MkdirAll(run.docker_dir, 0700));
  fc.runner.Allow(kDockerInfo, h.docker_info_failure ? *h.docker_info_failure : Ok(run.docker_dir + "\n"));
  // A registry that fails asks the engine whether the images are there: none is.
  fc.runner.Allow({"docker", "image", "inspect"}, Failed(1, "Error: No such image\n"));
  platform::HostProbes probes{
      .effective_uid = [&] { return h.uid; },
      .disk_space = [&](const std::string& path) -> Result<platform::DiskSpace> {
        run.disk_paths.push_back(path);
        if (h.disk_error) return Fail(Error("statvfs: permission denied"));
        return platform::DiskSpace{path == run.docker_dir ? h.docker_free : h.qor_free, 200 * kGiB};
      },
      .meminfo = [&]() -> Result<std::string> { return h.meminfo; },
      .cpu_count = [&] { return h.cpus; },
      .port_free = [&](int port) -> Result<bool> {
        run.ports.push_back(port);
        if (h.port_probe_error) return Fail(Error("permission denied"));
        return h.ports_taken.count(port) == 0;
      },
      .resolve = [&](const std::string& host, std::chrono::milliseconds) -> Status {
        run.resolved.push_back(host);
        if (h.resolves) return {};
        return Fail(Errorf("lookup {}: no such host", host));
      },
      .tcp_connect = [&](const std::string& host, int64_t port, std::chrono::milliseconds) -> Status {
        const std::string where = fmt::format("{}:{}", host, port);
        run.connected.push_back(where);
        if (h.unreachable.count(where) != 0) return Fail(Errorf("conexao falhou em {}: connection refused", where));
        return {};
      },
      .https_status =
          [&](const std::string& url, std::chrono::milliseconds) {
            run.urls.push_back(url);
            return h.https;
          },
      .https_status_via =
          [&](const std::string& url, std::chrono::milliseconds, const platform::Proxy& p) {
            run.urls.push_back(url);
            run.proxies.push_back(fmt::format("{}:{}:{}:{}", p.host, p.port, p.user, p.password));
            return h.https;
          },
      .env = [&](const char* name) -> const char* {
        auto it = h.env.find(name);
        return it == h.env.end() ? nullptr : it->second.c_str();
      },
  };
  run.results = platform::RunChecks(fc.ctx, cfg, component, probes);
  run.argvs = fc.runner.Argvs();
  return run;
}

// The line named `name`; a name ending in '*' matches as a prefix.
const CheckResult* Find(const CheckResults& results, const std::string& name) {
  for (const auto& r : results) {
    if (r.name == name) return &r;
    if (name.ends_with('*') && r.name.starts_with(name.substr(0, name.size() - 1))) return &r;
  }
  return nullptr;
}

std::string Dump(const CheckResults& results) { return platform::CheckTable(results, false); }

TEST(Checks, AHealthyHostPassesEveryLineInOrder) {
  auto cfg = config::NewDefault();
  auto run = RunOn(Host{}, cfg, "full");
  std::vector<std::string> names;
  for (const auto& r : run.results) {
    names.push_back(r.name);
    EXPECT_EQ(r.level, CheckLevel::Ok) << Dump(run.results);
  }
  std::vector<std::string> ids;
  for (const auto& r : run.results) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"host.root", "host.os", "docker.version", "docker.compose", "docker.daemon",
                                           "disk.qor", "disk.docker", "host.memory", "host.cpus", "port.http",
                                           "port.https", "registry.dns", "registry.https"}));
  EXPECT_EQ(names, (std::vector<std::string>{"root", "distribuicao", "docker", "docker compose", "daemon docker",
                                             "disco " + run.qor, "disco docker " + run.docker_dir, "memoria", "cpus",
                                             "porta http 80", "porta https 443", "registry dns", "registry https"}))
      << Dump(run.results);
  EXPECT_EQ(run.argvs, (std::vector<Argv>{kDockerVersion, kComposeVersion, kDockerInfo}));
  EXPECT_EQ(run.ports, (std::vector<int>{80, 443}));
  EXPECT_TRUE(run.connected.empty());
}

struct LineCase {
  const char* what;
  std::function<void(Host&)> change;
  std::string line;
  CheckLevel level;
  std::string reason_part;
  bool other_lines_fail = false;  // the change also fails another line
};

class CheckLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CheckLines, OneChangeGivesItsLevelAndReason) {
  const auto& c = GetParam();
  Host h;
  c.change(h);
  auto cfg = config::NewDefault();
  auto run = RunOn(h, cfg, "full");
  const CheckResult* r = Find(run.results, c.line);
  ASSERT_NE(r, nullptr) << c.what << "\n" << Dump(run.results);
  EXPECT_EQ(r->level, c.level) << c.what << "\n" << Dump(run.results);
  EXPECT_NE(r->reason.find(c.reason_part), std::string::npos) << c.what << ": " << r->reason;
  EXPECT_EQ(platform::AnyFailed(run.results), c.level == CheckLevel::Fail || c.other_lines_fail) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    , CheckLines,
    ::testing::Values(
        LineCase{"not root", [](Host& h) { h.uid = 1000; }, "root", CheckLevel::Fail, "como root"},
        LineCase{"old distribution", [](Host& h) { h.os_release = "ID=debian\nVERSION_ID=\"10\"\n"; }, "distribuicao",
                 CheckLevel::Fail, "Debian 10 nao suportado"},
        LineCase{"no docker", [](Host& h) { h.docker_on_path = false; }, "docker", CheckLevel::Fail, "nao encontrado"},
        LineCase{"old docker", [](Host& h) { h.docker_version = Ok("19.03.15\n"); }, "docker", CheckLevel::Fail,
                 "versao 19.03.15 (minimo 20.10)"},
        LineCase{"docker from a distribution", [](Host& h) { h.docker_version = Ok("20.10.24+dfsg1\n"); }, "docker",
                 CheckLevel::Ok, "20.10.24+dfsg1"},
        LineCase{"no compose plugin",
                 [](Host& h) { h.compose_version = Failed(1, "docker: 'compose' is not a docker command.\n"); },
                 "docker compose", CheckLevel::Fail, "'compose' is not a docker command"},
        LineCase{"compose v1 era", [](Host& h) { h.compose_version = Ok("1.29.2\n"); }, "docker compose",
                 CheckLevel::Fail, "minimo 2.0"},
        LineCase{"daemon down",
                 [](Host& h) {
                   h.docker_info_failure =
                       Failed(1, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n");
                 },
                 "daemon docker", CheckLevel::Fail, "Cannot connect to the Docker daemon"},
        LineCase{"daemon down leaves the data directory unknown",
                 [](Host& h) { h.docker_info_failure = Failed(1, "Cannot connect\n"); }, "disco docker",
                 CheckLevel::Warn, "desconhecido", true},
        LineCase{"full /opt/qor", [](Host& h) { h.qor_free = 512 * platform::kMiB; }, "disco /*", CheckLevel::Fail,
                 "0.5 GiB livres (minimo 2.0 GiB)"},
        LineCase{"little room under /opt/qor", [](Host& h) { h.qor_free = 5 * kGiB; }, "disco /*", CheckLevel::Warn,
                 "recomendado 10.0 GiB"},
        LineCase{"full docker data directory", [](Host& h) { h.docker_free = 3 * kGiB; }, "disco docker *",
                 CheckLevel::Fail, "minimo 10.0 GiB"},
        LineCase{"disk not measurable", [](Host& h) { h.disk_error = true; }, "disco /*", CheckLevel::Warn,
                 "nao foi possivel medir"},
        LineCase{"far too little memory", [](Host& h) { h.meminfo = "MemTotal: 2097152 kB\n"; }, "memoria",
                 CheckLevel::Fail, "2.0 GiB no total, recomendado 7.0 GiB"},
        LineCase{"a little less memory than recommended", [](Host& h) { h.meminfo = "MemTotal: 6815744 kB\n"; },
                 "memoria", CheckLevel::Warn, "6.5 GiB"},
        LineCase{"unreadable meminfo", [](Host& h) { h.meminfo = "garbage\n"; }, "memoria", CheckLevel::Warn,
                 "/proc/meminfo"},
        LineCase{"few cores", [](Host& h) { h.cpus = 2; }, "cpus", CheckLevel::Warn, "2 disponiveis, recomendado 5"},
        LineCase{"http port taken", [](Host& h) { h.ports_taken = {80}; }, "porta http 80", CheckLevel::Fail, "em uso"},
        LineCase{"port not testable", [](Host& h) { h.port_probe_error = true; }, "porta https 443", CheckLevel::Warn,
                 "nao foi possivel testar"},
        LineCase{"registry name does not resolve", [](Host& h) { h.resolves = false; }, "registry dns",
                 CheckLevel::Fail, "registry.qorvane.io nao resolve"},
        LineCase{"registry silent", [](Host& h) { h.https = Fail(Error("tls handshake: certificate verify failed")); },
                 "registry https", CheckLevel::Fail, "certificate verify failed"},
        LineCase{"registry in trouble", [](Host& h) { h.https = 503L; }, "registry https", CheckLevel::Warn,
                 "HTTP 503"}),
    [](const ::testing::TestParamInfo<LineCase>& i) {
      std::string n;
      for (char ch : std::string(i.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// The probes go to platform.registry: DNS and HTTPS for a remote one, a TCP
// connection for a loopback one (Docker speaks plain HTTP to it).
TEST(Checks, RegistryProbesGoToTheConfiguredRegistry) {
  struct Case {
    const char* registry;
    std::vector<std::string> resolved, urls, connected;
    std::set<std::string> unreachable;
    std::string line;
    CheckLevel level;
    std::string reason_part;
  } cases[] = {
      {"",
       {"registry.qorvane.io"},
       {"https://registry.qorvane.io/v2/"},
       {},
       {},
       "registry https",
       CheckLevel::Ok,
       "HTTP 401"},
      {"mirror.example.com:5000/qor",
       {"mirror.example.com"},
       {"https://mirror.example.com:5000/v2/"},
       {},
       {},
       "registry https",
       CheckLevel::Ok,
       "https://mirror.example.com:5000/v2/ respondeu HTTP 401"},
      {"[fd00::5]:5000", {"fd00::5"}, {"https://[fd00::5]:5000/v2/"}, {}, {}, "registry https", CheckLevel::Ok, ""},
      {"127.0.0.1:5000/qor",
       {},
       {},
       {"127.0.0.1:5000"},
       {},
       "registry local",
       CheckLevel::Ok,
       "127.0.0.1:5000 aceita conexoes (registry local: o Docker usa HTTP sem TLS; testada so a conexao TCP)"},
      {"localhost",
       {},
       {},
       {"localhost:443", "localhost:80"},
       {"localhost:443"},
       "registry local",
       CheckLevel::Ok,
       "localhost:80 aceita conexoes"},
      {"[::1]:5000",
       {},
       {},
       {"::1:5000"},
       {"::1:5000"},
       "registry local",
       CheckLevel::Fail,
       "sem conexao: [::1]:5000: conexao falhou"},
      // A hand-edited file that config set would have refused.
      {"mirror", {}, {}, {}, {}, "registry", CheckLevel::Fail, "platform.registry invalido: 'mirror'"},
  };
  for (const auto& c : cases) {
    auto cfg = config::NewDefault();
    cfg.Platform.Registry = c.registry;
    Host h;
    h.unreachable = c.unreachable;
    auto run = RunOn(h, cfg, "database");
    EXPECT_EQ(run.resolved, c.resolved) << c.registry;
    EXPECT_EQ(run.urls, c.urls) << c.registry;
    EXPECT_EQ(run.connected, c.connected) << c.registry;
    const CheckResult* r = Find(run.results, c.line);
    ASSERT_NE(r, nullptr) << c.registry << "\n" << Dump(run.results);
    EXPECT_EQ(r->level, c.level) << c.registry << "\n" << Dump(run.results);
    EXPECT_NE(r->reason.find(c.reason_part), std::string::npos) << c.registry << ": " << r->reason;
  }
}

TEST(Checks, ComponentsDecideCapacityPortsAndExternalServices) {
  auto cfg = config::NewDefault();
  cfg.Services.ManagerDB.Mode = config::kModeExternal;
  cfg.Services.ManagerDB.Host = "db.example.net";
  cfg.Services.ManagerDB.Port = 5433;
  cfg.Services.WorkerRedis.Mode = config::kModeExternal;
  cfg.Services.WorkerRedis.Host = "redis.example.net";
  cfg.Services.WorkerRedis.Port = 6380;
  Host h;
  h.unreachable = {"redis.example.net:6380"};

  // The database stack alone: its own needs, no balancer ports, its services are local.
  auto db = RunOn(h, cfg, "database");
  EXPECT_NE(Find(db.results, "memoria")->reason.find("recomendado 1.0 GiB"), std::string::npos);
  EXPECT_TRUE(db.ports.empty());
  EXPECT_TRUE(db.connected.empty());

  // The manager reaches its external database; the worker's Redis refuses.
  auto manager = RunOn(h, cfg, "manager");
  EXPECT_EQ(manager.connected, std::vector<std::string>{"db.example.net:5433"});
  ASSERT_NE(Find(manager.results, "servico externo manager_db"), nullptr) << Dump(manager.results);
  EXPECT_EQ(Find(manager.results, "servico externo manager_db")->level, CheckLevel::Ok);
  EXPECT_FALSE(platform::AnyFailed(manager.results)) << Dump(manager.results);

  auto worker = RunOn(h, cfg, "worker-agent");
  EXPECT_EQ(worker.connected, std::vector<std::string>{"redis.example.net:6380"});
  const CheckResult* redis = Find(worker.results, "servico externo worker_redis");
  ASSERT_NE(redis, nullptr) << Dump(worker.results);
  EXPECT_EQ(redis->level, CheckLevel::Fail);
  EXPECT_NE(redis->reason.find("connection refused"), std::string::npos);
}

TEST(Checks, TakenPortsWarnWhereTheManagerIsInstalled) {
  Host h;
  h.ports_taken = {80, 443};
  auto cfg = config::NewDefault();
  auto run = RunOn(h, cfg, "", [](FakeContext& fc) {
    ASSERT_TRUE(base::MkdirAll(fc.ctx.paths.ConfigDir(), 0750));
    ASSERT_TRUE(base::WriteFile(base::JoinPath(fc.ctx.paths.ConfigDir(), "docker-compose-manager.yml"), "x", 0640));
  });
  // Without a word: the installed stacks (the manager alone here).
  EXPECT_NE(Find(run.results, "memoria")->reason.find("recomendado 4.0 GiB"), std::string::npos);
  for (const char* name : {"porta http 80", "porta https 443"}) {
    ASSERT_NE(Find(run.results, name), nullptr) << Dump(run.results);
    EXPECT_EQ(Find(run.results, name)->level, CheckLevel::Warn) << name;
  }
}

TEST(Checks, DiskOfTheNearestExistingDirectory) {
  // A fresh host: /opt/qor will be created on the file system of its parent.
  auto fresh = RunOn(Host{}, config::NewDefault(), "s3");
  ASSERT_EQ(fresh.disk_paths.size(), 2u);
  EXPECT_EQ(fresh.disk_paths[0], base::DirName(base::DirName(fresh.qor)));
  EXPECT_EQ(fresh.disk_paths[1], fresh.docker_dir);
  auto installed = RunOn(Host{}, config::NewDefault(), "s3",
                         [](FakeContext& fc) { ASSERT_TRUE(base::MkdirAll(fc.ctx.paths.Qor, 0750)); });
  ASSERT_FALSE(installed.disk_paths.empty());
  EXPECT_EQ(installed.disk_paths[0], installed.qor);
}

TEST(Checks, UnknownComponentIsOneFailedLine) {
  auto run = RunOn(Host{}, config::NewDefault(), "Manager");
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0].level, CheckLevel::Fail);
  EXPECT_NE(run.results[0].reason.find("componente desconhecido: 'Manager'"), std::string::npos);
  EXPECT_TRUE(run.argvs.empty());
}

TEST(CheckOutput, TableAlignsWithAndWithoutColour) {
  CheckResults rs = {{"root", CheckLevel::Ok, "executando como root"},
                     {"porta http 80", CheckLevel::Fail, "em uso por outro programa"},
                     {"cpus", CheckLevel::Warn, "2 disponiveis"}};
  const std::string plain = platform::CheckTable(rs, false);
  EXPECT_EQ(plain,
            "VERIFICACAO    ESTADO  MOTIVO\n"
            "root           ok      executando como root\n"
            "porta http 80  falha   em uso por outro programa\n"
            "cpus           aviso   2 disponiveis\n");
  const std::string coloured = platform::CheckTable(rs, true);
  EXPECT_NE(coloured.find("\033[31mfalha\033[0m "), std::string::npos) << coloured;
  EXPECT_EQ(base::StripTerminalCodes(coloured), plain);
  EXPECT_EQ(platform::FailureList(rs), "  - porta http 80: em uso por outro programa\n");
}

TEST(CheckOutput, JSONDocument) {
  CheckResults rs = {{"root", CheckLevel::Ok, "executando como root", "host.root"},
                     {"disco /opt/qor", CheckLevel::Fail, "0.0 GiB livres \"cheio\"\n", "disk.qor"},
                     {"cpus", CheckLevel::Warn, "2", "host.cpus"}};
  auto doc = nlohmann::json::parse(platform::CheckJSON(rs, {"manager", "worker"}));
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["failures"], 1);
  EXPECT_EQ(doc["warnings"], 1);
  EXPECT_EQ(doc["stacks"], nlohmann::json::array({"manager", "worker"}));
  ASSERT_EQ(doc["checks"].size(), 3u);
  EXPECT_EQ(doc["checks"][1]["id"], "disk.qor");
  EXPECT_EQ(doc["checks"][1]["name"], "disco /opt/qor");
  EXPECT_EQ(doc["checks"][1]["level"], "fail");
  EXPECT_EQ(doc["checks"][1]["level_text"], "falha");
  EXPECT_EQ(doc["checks"][2]["level"], "warn");
  EXPECT_EQ(doc["checks"][2]["level_text"], "aviso");
  EXPECT_EQ(doc["checks"][1]["reason"], "0.0 GiB livres \"cheio\"\n");
  auto ok = nlohmann::json::parse(platform::CheckJSON({{"root", CheckLevel::Ok, ""}}, {}));
  EXPECT_EQ(ok["ok"], true);
}

// Behind a proxy the registry is reached through it, without a local DNS
// lookup; the proxy's password is never shown.
TEST(Checks, RegistryThroughTheProxyOfTheEnvironment) {
  auto cfg = config::NewDefault();
  Host h;
  h.resolves = false;  // the host cannot resolve outside names itself
  h.env = {{"HTTPS_PROXY", "http://ana:Pr0xy-Secret@proxy.corp:3128"}};
  auto run = RunOn(h, cfg, "s3");
  EXPECT_TRUE(run.resolved.empty());
  EXPECT_EQ(run.proxies, std::vector<std::string>{"proxy.corp:3128:ana:Pr0xy-Secret"});
  EXPECT_EQ(run.urls, std::vector<std::string>{"https://registry.qorvane.io/v2/"});
  const auto* dns = Find(run.results, "registry dns");
  const auto* https = Find(run.results, "registry https");
  ASSERT_TRUE(dns && https) << Dump(run.results);
  EXPECT_EQ(dns->level, CheckLevel::Ok);
  EXPECT_EQ(https->reason,
            "https://registry.qorvane.io/v2/ respondeu HTTP 401 via proxy http://********:********@proxy.corp:3128");
  EXPECT_EQ(Dump(run.results).find("Pr0xy-Secret"), std::string::npos);

  h.https = 407L;
  EXPECT_EQ(Find(RunOn(h, cfg, "s3").results, "registry https")->level, CheckLevel::Fail);
  h.env["NO_PROXY"] = "qorvane.io";
  h.resolves = true;
  auto direct = RunOn(h, cfg, "s3");
  EXPECT_TRUE(direct.proxies.empty());
  EXPECT_EQ(direct.resolved, std::vector<std::string>{"registry.qorvane.io"});
  h.env = {{"HTTPS_PROXY", "socks5://proxy:1080"}};
  auto bad = RunOn(h, cfg, "s3");
  const auto* refused = Find(bad.results, "registry https");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->level, CheckLevel::Fail);
  EXPECT_NE(refused->reason.find("nao suportado"), std::string::npos) << refused->reason;
}

// Each component with every infrastructure service external: the lines it
// gives, the capacity it asks for and the services it reaches.
TEST(Checks, EachComponentItsLinesCapacityAndServices) {
  auto cfg = config::NewDefault();
  int port = 7000;
  for (const auto& e : config::kServiceCatalogue) {
    auto& svc = cfg.Services.*e.field;
    svc.Mode = config::kModeExternal;
    svc.Host = std::string(e.key) + ".example.net";
    svc.Port = ++port;
  }
  struct Case {
    std::string component;
    std::string memory;
    std::string cpus;
    std::vector<std::string> connected;
    bool ports;
  };
  const Case cases[] = {
      {"database", "recomendado 1.0 GiB", "recomendado 1", {}, false},
      {"s3", "recomendado 0.5 GiB", "recomendado 1", {}, false},
      {"manager",
       "recomendado 4.0 GiB",
       "recomendado 2",
       {"manager_db.example.net:7001", "manager_redis.example.net:7002", "manager_minio.example.net:7003"},
       true},
      {"worker-agent",
       "recomendado 2.0 GiB",
       "recomendado 2",
       {"worker_db.example.net:7004", "worker_redis.example.net:7005"},
       false},
      {"alert-report", "recomendado 1.0 GiB", "recomendado 1", {"alert_redis.example.net:7006"}, false},
      {"full",
       "recomendado 7.0 GiB",
       "recomendado 5",
       {"manager_db.example.net:7001", "manager_redis.example.net:7002", "manager_minio.example.net:7003",
        "worker_db.example.net:7004", "worker_redis.example.net:7005", "alert_redis.example.net:7006"},
       true},
  };
  for (const auto& c : cases) {
    auto run = RunOn(Host{}, cfg, c.component);
    const auto* memory = Find(run.results, "memoria");
    const auto* cpus = Find(run.results, "cpus");
    ASSERT_NE(memory, nullptr) << c.component;
    ASSERT_NE(cpus, nullptr) << c.component;
    EXPECT_TRUE(memory->reason.ends_with(c.memory)) << c.component << ": " << memory->reason;
    EXPECT_TRUE(cpus->reason.ends_with(c.cpus)) << c.component << ": " << cpus->reason;
    EXPECT_EQ(run.connected, c.connected) << c.component;
    EXPECT_EQ(!run.ports.empty(), c.ports) << c.component;
    std::vector<std::string> external, want;
    for (const auto& r : run.results) {
      if (r.id.starts_with("external.")) external.push_back(r.id);
    }
    for (const auto& where : c.connected) want.push_back("external." + where.substr(0, where.find('.')));
    EXPECT_EQ(external, want) << Dump(run.results);
  }
}

// With the worker tier on Swarm the checks end with this node's part in
// the Swarm and its worker nodes; a node that is no manager is not asked
// for the list it could not give.
TEST(Checks, SwarmLinesComeLastAndOnlyUnderSwarm) {
  const Argv info = {"docker", "info", "--format", "{{json .Swarm}}"};
  const Argv ls = {"docker", "node", "ls", "--format", "{{json .}}"};
  const std::vector<FakeNode> nodes = {
      {.id = "aaa1", .hostname = "qor-a", .role = "manager", .leader = true, .self = true},
      {.id = "bbb1", .hostname = "qor-b", .labels = kWorkerLabels},
  };
  auto cfg = config::NewDefault();
  cfg.Platform.Orchestrator = config::kOrchestratorSwarm;
  auto run = RunOn(Host{}, cfg, "full", [&](FakeContext& fc) {
    fc.runner.On(info, Ok(SwarmInfoOutput("active", true, "aaa1")));
    fc.runner.On(ls, Ok(NodeLsOutput(nodes)));
    fc.runner.On({"docker", "node", "inspect", "aaa1", "bbb1"}, Ok(NodeInspectOutput(nodes)));
  });
  ASSERT_GE(run.results.size(), 2u);
  const auto& manager = run.results[run.results.size() - 2];
  const auto& workers = run.results.back();
  EXPECT_EQ(manager.id, "swarm.manager");
  EXPECT_EQ(manager.level, CheckLevel::Ok) << Dump(run.results);
  EXPECT_EQ(workers.id, "swarm.workers");
  EXPECT_EQ(workers.level, CheckLevel::Ok) << Dump(run.results);
  EXPECT_EQ(workers.reason, "1 no(s) com o rotulo qor.worker=true, todos prontos: qor-b");

  auto worker = RunOn(Host{}, cfg, "full",
                      [&](FakeContext& fc) { fc.runner.On(info, Ok(SwarmInfoOutput("active", false, "bbb1"))); });
  EXPECT_EQ(worker.results.back().id, "swarm.manager");
  EXPECT_EQ(worker.results.back().level, CheckLevel::Fail);
  EXPECT_TRUE(platform::AnyFailed(worker.results));
  EXPECT_NE(platform::FailureList(worker.results)
                .find("  - swarm: este host e um worker do Swarm, nao um manager; rode o qorctl num manager ou, num "
                      "manager, execute: docker node promote bbb1\n"),
            std::string::npos)
      << Dump(worker.results);
  for (const auto& argv : worker.argvs) EXPECT_NE(argv, ls);
}

TEST(CheckRequirements, SumOverTheStacks) {
  auto full = platform::RequirementOf({"manager", "worker", "alert-report"});
  EXPECT_EQ(full.memory_bytes, 7 * kGiB);
  EXPECT_EQ(full.cores, 5u);
  EXPECT_EQ(platform::RequirementOf({}).memory_bytes, 0u);
}

}  // namespace
}  // namespace qor::testing
