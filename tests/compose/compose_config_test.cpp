// Every generated file is read by a real Compose implementation
// (Compose v2's `docker compose config`); what Compose would hand the containers
// (environment, commands, health checks, entrypoints) must be exactly the
// configuration's values. Shell lines are run by a real sh with stand-ins for
// the programs they call, to see the words those programs would receive.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <future>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/stacks.hpp"
#include "compose/generator.hpp"
#include "fakes/compose_v2.hpp"
#include "fakes/fakes.hpp"
#include "fixtures.hpp"

namespace qor::compose {
namespace {

using Env = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

struct Case {
  std::string label;
  std::string stack;
  config::Config cfg;
  std::string text;
  std::string path;
  base::ProcessOutput result;
  bool swarm = false;  // the stack's Swarm stack file
};

// Compose prints '$' doubled; the container receives it single.
std::string undollar(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '$') ++i;
  }
  return out;
}

Env envOf(const YAML::Node& svc) {
  Env env;
  for (const auto& kv : svc["environment"]) env[kv.first.as<std::string>()] = undollar(kv.second.as<std::string>());
  return env;
}

Words wordsOf(const YAML::Node& list) {
  Words w;
  for (const auto& n : list) w.push_back(undollar(n.as<std::string>()));
  return w;
}

Words splitNul(const std::string& s) {
  Words w;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      w.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

// Runs a container shell line with `program` replaced by a function that
// prints each argument it gets followed by a NUL.
// The words `program` is called with in `line`, run by a real sh; each call
// ends with "|", preceded by "<" and what it read when its standard input
// carried something (a secret handed over off the argument list).
Words shellWords(const std::string& line, const std::string& program, const Env& env = {}) {
  auto cmd = base::Command::Collect({"/bin/sh", "-c",
                                     program +
                                         "() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; in=$(cat); "
                                         "[ -z \"$in\" ] || printf '<%s\\0' \"$in\"; printf '|\\0'; }\n" +
                                         line});
  for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
  auto out = base::RealProcessRunner().Run(cmd);
  EXPECT_TRUE(out.ok()) << out.err;
  return splitNul(out.out);
}

Env postgresEnv(const config::InfraServiceConfig& s) {
  return {{"POSTGRES_DB", s.Name}, {"POSTGRES_USER", s.User}, {"POSTGRES_PASSWORD", s.Password}};
}

Env minioEnv(const config::Config& c) {
  return {{"MINIO_ROOT_USER", c.Services.ManagerMinio.AccessKey},
          {"MINIO_ROOT_PASSWORD", c.Services.ManagerMinio.SecretKey}};
}

Env managerAppEnv(const config::Config& c, const std::string& role) {
  const auto& s = c.Services;
  return {{"BALANCER_URL", c.Manager.BalancerURL},
          {"NODE_URL", c.Manager.NodeURL},
          {"NODE_ROLE", role},
          {"DB_HOST", s.ManagerDB.Host},
          {"DB_PORT", std::to_string(s.ManagerDB.Port)},
          {"DB_NAME", s.ManagerDB.Name},
          {"DB_USER", s.ManagerDB.User},
          {"DB_PASS", s.ManagerDB.Password},
          {"REDIS_HOST", s.ManagerRedis.Host},
          {"REDIS_PORT", std::to_string(s.ManagerRedis.Port)},
          {"REDIS_PASS", s.ManagerRedis.Password},
          {"CRYPT_KEY", c.Crypt.Key},
          {"VULNDB_API_URL", c.Platform.VulnDBAPIURL},
          {"THREADS", std::to_string(c.Manager.Threads)},
          {"AWS_ACCESS_KEY_ID", s.ManagerMinio.AccessKey},
          {"AWS_SECRET_ACCESS_KEY", s.ManagerMinio.SecretKey},
          {"AWS_STORAGE_BUCKET_NAME", s.ManagerMinio.Bucket},
          {"AWS_S3_ENDPOINT_URL", s.ManagerMinio.Endpoint},
          {"AWS_S3_REGION_NAME", s.ManagerMinio.Region},
          {"AWS_S3_VERIFY", "false"}};
}

Env workerEnv(const config::Config& c) {
  const auto& s = c.Services;
  return {{"MANAGER_URL", c.Worker.ConsoleURL},
          {"MANAGER_UUID_SERVER", c.Worker.ConsoleUUIDServer},
          {"MANAGER_TENANT_SLUG", c.Tenant.Slug},
          {"DB_HOST", s.WorkerDB.Host},
          {"DB_PORT", std::to_string(s.WorkerDB.Port)},
          {"DB_NAME", s.WorkerDB.Name},
          {"DB_USER", s.WorkerDB.User},
          {"DB_PASS", s.WorkerDB.Password},
          {"REDIS_HOST", s.WorkerRedis.Host},
          {"REDIS_PORT", std::to_string(s.WorkerRedis.Port)},
          {"REDIS_PASS", s.WorkerRedis.Password},
          {"WORK_THREADS", std::to_string(c.Worker.WorkThreads)},
          {"SELF_THREADS", std::to_string(c.Worker.SelfThreads)},
          {"CRYPT_KEY", c.Crypt.Key},
          {"VULNDB_API_URL", c.Platform.VulnDBAPIURL}};
}

Env alertEnv(const config::Config& c) {
  const auto& s = c.Services;
  return {{"DB_HOST", s.ManagerDB.Host},
          {"DB_PORT", std::to_string(s.ManagerDB.Port)},
          {"DB_NAME", s.ManagerDB.Name},
          {"DB_USER", s.ManagerDB.User},
          {"DB_PASS", s.ManagerDB.Password},
          {"REDIS_HOST", s.AlertRedis.Host},
          {"REDIS_PORT", std::to_string(s.AlertRedis.Port)},
          {"REDIS_PASS", s.AlertRedis.Password},
          {"CRYPT_KEY", c.Crypt.Key},
          {"VULNDB_API_URL", c.Platform.VulnDBAPIURL},
          {"THREADS", std::to_string(c.AlertReport.Threads)}};
}

void checkPostgres(const YAML::Node& svc, const config::InfraServiceConfig& s) {
  EXPECT_EQ(envOf(svc), postgresEnv(s));
  const Words test = wordsOf(svc["healthcheck"]["test"]);
  ASSERT_EQ(test.size(), 2u);
  EXPECT_EQ(test[0], "CMD-SHELL");
  EXPECT_EQ(shellWords(test[1], "pg_isready"), (Words{"-U", s.User, "-d", s.Name, "|"}));
}

// Decodes the value of a Redis configuration directive written as one
// double-quoted string of \xHH escapes.
std::string redisQuoted(const std::string& line, const std::string& directive) {
  const std::string head = directive + " \"";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 2 || line.substr(line.size() - 2) != "\"\n") {
    ADD_FAILURE() << "unexpected configuration: " << line;
    return {};
  }
  const std::string body = line.substr(head.size(), line.size() - head.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += 4) {
    if (body.compare(i, 2, "\\x") != 0 || i + 4 > body.size()) {
      ADD_FAILURE() << "not a \\xHH escape at " << i << ": " << body;
      return {};
    }
    out += static_cast<char>(std::stoi(body.substr(i + 2, 2), nullptr, 16));
  }
  return out;
}

// The Redis password travels in the container's environment only: the
// server command, run by a real sh with a stand-in for the image's
// entrypoint, hands redis-server the password on its standard input (a
// pipe, never a file), and the health check's client reads REDISCLI_AUTH.
// The shell replaces itself with the entrypoint: in the container that
// process is PID 1, the one docker stop signals. A shell left waiting as PID 1
// ignores SIGTERM, and Redis would be killed without saving.
void checkRedis(const YAML::Node& svc, const config::InfraServiceConfig& s) {
  const Env env = envOf(svc);
  EXPECT_EQ(env, (Env{{"REDISCLI_AUTH", s.Password}}));
  const Words cmd = wordsOf(svc["command"]);
  const Words test = wordsOf(svc["healthcheck"]["test"]);
  EXPECT_EQ(test, (Words{"CMD", "redis-cli", "ping"}));
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "sh");
  EXPECT_EQ(cmd[1], "-c");
  if (!s.Password.empty()) {
    for (const auto& w : cmd) EXPECT_EQ(w.find(s.Password), std::string::npos) << "password in the command: " << w;
  }

  qor::testing::TempDir bin;
  ASSERT_TRUE(base::WriteFile(bin / "docker-entrypoint.sh",
                              "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$OUT_DIR/args\"\necho $$ > \"$OUT_DIR/pid\"\n"
                              "stat -L -c %F /dev/stdin > \"$OUT_DIR/stdin-kind\"\ncat > \"$OUT_DIR/stdin\"\n",
                              0755));
  // The process the container starts, noted before it runs the command.
  auto run = base::Command::Collect(
      {"/bin/sh", "-c", "echo $$ > \"$OUT_DIR/first\"; exec /bin/sh -c \"$REDIS_COMMAND\"", "redis"});
  for (const auto& [k, v] : env) run.env.emplace_back(k, v);
  run.env.emplace_back("PATH", bin.path() + ":/usr/bin:/bin");
  run.env.emplace_back("OUT_DIR", bin.path());
  run.env.emplace_back("REDIS_COMMAND", cmd[2]);
  auto out = base::RealProcessRunner().Run(run);
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(splitNul(base::ReadFile(bin / "args").value_or("")), (Words{"redis-server", "-"}));
  EXPECT_EQ(redisQuoted(base::ReadFile(bin / "stdin").value_or(""), "requirepass"), s.Password);
  EXPECT_EQ(base::ReadFile(bin / "stdin-kind").value_or(""), "fifo\n") << "the password must not pass through a file";
  const std::string first = base::ReadFile(bin / "first").value_or("first");
  EXPECT_EQ(base::ReadFile(bin / "pid").value_or("pid"), first) << "the entrypoint must replace the shell";
}

void checkMinio(const YAML::Node& svc, const config::Config& c) {
  EXPECT_EQ(envOf(svc), minioEnv(c));
  // Compose splits the command line into the words the container gets.
  EXPECT_EQ(wordsOf(svc["command"]), (Words{"server", "/data", "--console-address", ":9001"}));
  EXPECT_EQ(wordsOf(svc["healthcheck"]["test"]), (Words{"CMD", "mc", "ready", "local"}));
}

void checkBucketInit(const YAML::Node& svc, const config::Config& c, const std::string& minio) {
  Env env = minioEnv(c);
  env["BUCKET_NAME"] = c.Services.ManagerMinio.Bucket;
  EXPECT_EQ(envOf(svc), env);
  const Words entry = wordsOf(svc["entrypoint"]);
  ASSERT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry[0], "/bin/sh");
  EXPECT_EQ(entry[1], "-c");
  const std::string bucket = "myminio/" + c.Services.ManagerMinio.Bucket;
  Words want = {"alias",
                "set",
                "myminio",
                "http://" + minio + ":9000",
                c.Services.ManagerMinio.AccessKey,
                "<" + c.Services.ManagerMinio.SecretKey,  // on standard input, never an argument
                "|",
                "mb",
                "--ignore-existing",
                bucket,
                "|",
                "anonymous",
                "set",
                "none",
                bucket,
                "|",
                "Bucket ready\n"};
  EXPECT_EQ(shellWords(entry[2], "mc", envOf(svc)), want);
  EXPECT_EQ(svc["depends_on"][minio]["condition"].as<std::string>(), "service_healthy");
}

// A duration as Compose prints it back ("5s", "2m30s", "1h0m0s"), in seconds.
double seconds(const std::string& text) {
  double total = 0, num = 0, frac = 0;
  bool dot = false;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      if (dot) {
        frac /= 10;
        num += (ch - '0') * frac;
      } else {
        num = num * 10 + (ch - '0');
      }
    } else if (ch == '.') {
      dot = true;
      frac = 1;
    } else {
      total += num * (ch == 'h' ? 3600 : ch == 'm' ? 60 : ch == 's' ? 1 : 0);
      if (ch != 'h' && ch != 'm' && ch != 's') ADD_FAILURE() << "unexpected duration " << text;
      num = 0;
      dot = false;
    }
  }
  return total;
}

// Every health check's first run comes within seconds of the container's
// start. The engine Debian ships (20.10) runs the first check one interval
// after the start and knows no start_interval (Compose refuses it on an
// engine older than 25), so the interval itself is short; how long a
// container may take to start before it counts as unhealthy (start_period
// plus retries times the interval) stays at least half a minute.
void checkHealthTiming(const YAML::Node& services) {
  for (const auto& kv : services) {
    const std::string name = kv.first.as<std::string>();
    const auto hc = kv.second["healthcheck"];
    if (!hc.IsDefined()) continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(hc["start_interval"].IsDefined());
    ASSERT_TRUE(hc["interval"].IsDefined());
    const double interval = seconds(hc["interval"].as<std::string>());
    EXPECT_GT(interval, 0);
    EXPECT_LE(interval, 5);
    const double start = hc["start_period"].IsDefined() ? seconds(hc["start_period"].as<std::string>()) : 0;
    const int retries = hc["retries"].IsDefined() ? hc["retries"].as<int>() : 3;
    EXPECT_GE(start + retries * interval, 30);
  }
}

// The deploy section of a Swarm stack file: the agent's tasks on the nodes
// with the worker label and rolled one at a time, the new task healthy
// before the old one stops, a failed roll undone by the Swarm; each data
// service one task on the node with the data label, never two at once on
// its volume; every service reached by DNS, not a virtual IP.
void checkSwarmDeploy(const Case& c, const YAML::Node& doc) {
  const auto svc = doc["services"];
  for (const auto& kv : svc) {
    SCOPED_TRACE(kv.first.as<std::string>());
    const auto deploy = kv.second["deploy"];
    ASSERT_TRUE(deploy.IsMap());
    EXPECT_EQ(deploy["mode"].as<std::string>(), "replicated");
    EXPECT_EQ(deploy["endpoint_mode"].as<std::string>(), "dnsrr");
    EXPECT_EQ(deploy["restart_policy"]["condition"].as<std::string>(), "any");
    EXPECT_FALSE(kv.second["container_name"].IsDefined());
    const bool agent = kv.first.as<std::string>() == "worker-agent";
    EXPECT_EQ(deploy["replicas"].as<int64_t>(), agent ? c.cfg.Worker.Replicas : 1);
    EXPECT_EQ(wordsOf(deploy["placement"]["constraints"]),
              (Words{agent ? "node.labels.qor.worker == true" : "node.labels.qor.worker-data == true"}));
    EXPECT_EQ(deploy["update_config"]["parallelism"].as<int>(), 1);
    EXPECT_EQ(deploy["update_config"]["order"].as<std::string>(), agent ? "start-first" : "stop-first");
    EXPECT_EQ(deploy["update_config"]["failure_action"].as<std::string>(), "rollback");
    if (agent) {
      EXPECT_TRUE(deploy["update_config"]["monitor"].IsDefined());
      EXPECT_EQ(deploy["rollback_config"]["parallelism"].as<int>(), 1);
    }
  }
  EXPECT_EQ(doc["networks"]["worker-network"]["driver"].as<std::string>(), "overlay");
}

void checkStack(const Case& c, const YAML::Node& doc) {
  const auto& cfg = c.cfg;
  const auto& s = cfg.Services;
  const auto svc = doc["services"];
  checkHealthTiming(svc);
  auto local = [](const config::InfraServiceConfig& x) { return x.Mode == config::kModeLocal; };
  if (c.stack == "manager") {
    EXPECT_EQ(svc["manager-db"].IsDefined(), local(s.ManagerDB));
    EXPECT_EQ(svc["manager-redis"].IsDefined(), local(s.ManagerRedis));
    EXPECT_EQ(svc["manager-minio"].IsDefined(), local(s.ManagerMinio));
    EXPECT_EQ(svc["manager-minio-init"].IsDefined(), local(s.ManagerMinio));
    if (local(s.ManagerDB)) checkPostgres(svc["manager-db"], s.ManagerDB);
    if (local(s.ManagerRedis)) checkRedis(svc["manager-redis"], s.ManagerRedis);
    if (local(s.ManagerMinio)) {
      checkMinio(svc["manager-minio"], cfg);
      checkBucketInit(svc["manager-minio-init"], cfg, "manager-minio");
    }
    EXPECT_EQ(envOf(svc["manager-task"]), managerAppEnv(cfg, "task"));
    EXPECT_EQ(envOf(svc["manager-api"]), managerAppEnv(cfg, "web"));
    const auto ports = svc["manager-balancer"]["ports"];
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["published"].as<int>(), cfg.Manager.HTTPPort);
    EXPECT_EQ(ports[0]["target"].as<int>(), 80);
    EXPECT_EQ(ports[1]["published"].as<int>(), cfg.Manager.HTTPSPort);
    EXPECT_EQ(ports[1]["target"].as<int>(), 443);
    EXPECT_EQ(svc["manager-api"]["image"].as<std::string>(), config::PlatformImage(cfg, "manager-api"));
    EXPECT_EQ(svc["manager-task"]["image"].as<std::string>(), config::PlatformImage(cfg, "manager-api"));
    EXPECT_EQ(svc["manager-frontend"]["image"].as<std::string>(), config::PlatformImage(cfg, "manager-frontend"));
    EXPECT_EQ(wordsOf(svc["manager-api"]["healthcheck"]["test"]),
              (Words{"CMD", "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8000"}));
  } else if (c.stack == "worker") {
    EXPECT_EQ(svc["worker-agent-db"].IsDefined(), local(s.WorkerDB));
    EXPECT_EQ(svc["worker-agent-redis"].IsDefined(), local(s.WorkerRedis));
    if (local(s.WorkerDB)) checkPostgres(svc["worker-agent-db"], s.WorkerDB);
    if (local(s.WorkerRedis)) checkRedis(svc["worker-agent-redis"], s.WorkerRedis);
    EXPECT_EQ(envOf(svc["worker-agent"]), workerEnv(cfg));
    EXPECT_EQ(svc["worker-agent"]["image"].as<std::string>(), config::PlatformImage(cfg, "worker-agent"));
    EXPECT_EQ(wordsOf(svc["worker-agent"]["healthcheck"]["test"]), (Words{"CMD", "cat", "/opt/app/healthcheck.txt"}));
  } else if (c.stack == "alert-report") {
    EXPECT_EQ(svc["alert-report-redis"].IsDefined(), local(s.AlertRedis));
    if (local(s.AlertRedis)) checkRedis(svc["alert-report-redis"], s.AlertRedis);
    EXPECT_EQ(envOf(svc["alert-report"]), alertEnv(cfg));
    EXPECT_EQ(svc["alert-report"]["image"].as<std::string>(), config::PlatformImage(cfg, "alert-report"));
    EXPECT_EQ(doc["networks"]["manager-network"]["name"].as<std::string>(), "qor-manager_manager-network");
  } else if (c.stack == "database") {
    checkPostgres(svc["qor-database"], s.ManagerDB);
    checkRedis(svc["qor-database-redis"], s.ManagerRedis);
  } else if (c.stack == "s3") {
    checkMinio(svc["qor-s3"], cfg);
    checkBucketInit(svc["qor-s3-init"], cfg, "qor-s3");
  }
}

TEST(ComposeConfig, RealComposeReadsBackEveryValue) {
  ASSERT_TRUE(qor::testing::HaveComposeV2()) << qor::testing::kNoComposeV2;
  qor::testing::TempDir dir;
  std::vector<testing::Variant> variants = testing::GoldenVariants();
  variants.push_back({"hostile", testing::HostileFixture()});
  {
    auto external = testing::HostileFixture();
    for (auto* s : {&external.Services.ManagerDB, &external.Services.ManagerRedis, &external.Services.ManagerMinio,
                    &external.Services.WorkerDB, &external.Services.WorkerRedis, &external.Services.AlertRedis}) {
      s->Mode = config::kModeExternal;
    }
    variants.push_back({"hostile-external", external});
  }
  {
    // Texts written plain although they hold commas, brackets, blanks,
    // backslashes, quotes, accents or a leading digit: Compose must read
    // them back unchanged too.
    auto plain = testing::DefaultFixture();
    plain.Crypt.Key = "0123abc";
    plain.Tenant.Slug = "9acme";
    plain.Services.ManagerDB.Password = "a,b [c] {d} e\\f \"g\" it's";
    plain.Services.ManagerRedis.Password = "a\xc3\xa7\xc3\xa3o~x";
    plain.Services.WorkerDB.Password = "2.0-rc1";
    plain.Services.WorkerRedis.Password = ".env";
    plain.Services.ManagerMinio.SecretKey = "a#b a:b";
    variants.push_back({"plain", plain});
  }
  {
    // A private mirror with a port and a path, as platform.registry allows.
    auto mirror = testing::DefaultFixture();
    mirror.Platform.Registry = "mirror.example.com:5000/qor/images";
    variants.push_back({"private-registry", mirror});
  }

  // Identical files are read once.
  std::vector<Case> cases;
  std::set<std::string> seen;
  for (const auto& v : variants) {
    auto gen = NewGenerator(v.cfg);
    ASSERT_TRUE(gen.has_value());
    for (const auto& stack : testing::StackNames()) {
      auto text = gen->GenerateStack(stack);
      ASSERT_TRUE(text.has_value()) << text.error().message();
      if (!seen.insert(*text).second) continue;
      Case c{v.name + "/" + stack, stack, v.cfg, *text, dir / (v.name + "-" + stack + ".yml"), {}};
      ASSERT_TRUE(base::WriteFile(c.path, c.text, 0644).has_value());
      cases.push_back(std::move(c));
      if (!base::Stacks().Find(stack)->SwarmTier) continue;
      // The Swarm stack file carries the same values, with 3 agent tasks.
      auto swarmCfg = v.cfg;
      swarmCfg.Worker.Replicas = 3;
      auto swarmGen = NewGenerator(swarmCfg);
      ASSERT_TRUE(swarmGen.has_value());
      auto swarmText = swarmGen->GenerateSwarmStack(stack);
      ASSERT_TRUE(swarmText.has_value()) << swarmText.error().message();
      if (!seen.insert(*swarmText).second) continue;
      Case sw{v.name + "/" + stack + "/swarm",
              stack,
              swarmCfg,
              *swarmText,
              dir / (v.name + "-" + stack + "-swarm.yml"),
              {},
              true};
      ASSERT_TRUE(base::WriteFile(sw.path, sw.text, 0644).has_value());
      cases.push_back(std::move(sw));
    }
  }

  // Compose takes a while to start; read a few files at a time.
  constexpr std::size_t kParallel = 4;
  for (std::size_t i = 0; i < cases.size(); i += kParallel) {
    std::vector<std::future<base::ProcessOutput>> running;
    for (std::size_t j = i; j < std::min(cases.size(), i + kParallel); ++j) {
      running.push_back(std::async(std::launch::async, [&c = cases[j]] {
        base::RealProcessRunner runner;
        return runner.Run(base::Command::Collect(qor::testing::ComposeConfigArgv(ProjectName(c.stack), c.path)));
      }));
    }
    for (std::size_t j = i; j < std::min(cases.size(), i + kParallel); ++j) cases[j].result = running[j - i].get();
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.result.ok()) << c.result.err << "\n" << c.text;
    try {
      const auto doc = YAML::Load(c.result.out);
      checkStack(c, doc);
      if (c.swarm) checkSwarmDeploy(c, doc);
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << e.what() << "\n" << c.result.out;
    }
  }
}

}  // namespace
}  // namespace qor::compose
