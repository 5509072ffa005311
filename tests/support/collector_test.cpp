#include "support/collector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "fakes/fakes.hpp"

namespace qor::support {
namespace {

using testing::DiscardLogger;
using testing::FakeClock;
using testing::FakeRunner;
using testing::Ok;
using testing::TempDir;

base::ProcessOutput Sh(const std::string& script) {
  base::RealProcessRunner r;
  return r.Run(base::Command::Collect({"bash", "-c", script}));
}

std::string Q(const std::string& s) { return base::ShellQuote(s); }

// The program's own configuration file with a distinct value in every secret.
config::Config SecretConfig() {
  config::Config c = config::NewDefault();
  c.Crypt.Key = "CRYPTKEY0001";
  c.Tenant.Slug = "acme";
  c.Tenant.AdminPassword = "ADMINPASS0002";
  auto& s = c.Services;
  s.ManagerDB.Password = "DBPASS0003";
  s.ManagerDB.User = "qor_user";
  s.WorkerDB.Password = "DBPASS0004";
  s.ManagerRedis.Password = "REDISPASS0005";
  s.WorkerRedis.Password = "REDISPASS0006";
  s.AlertRedis.Password = "REDISPASS0007";
  s.ManagerMinio.AccessKey = "ACCESS0008";
  s.ManagerMinio.SecretKey = "MINIOSECRET0009";
  s.ManagerMinio.Bucket = "qor-files";
  return c;
}

struct CollectorTest : ::testing::Test {
  FakeRunner runner{FakeRunner::Mode::Strict};
  FakeClock clock;
  TempDir root;
  config::Paths paths;
  config::Config cfg = SecretConfig();

  void SetUp() override {
    paths.Base = root / "opt";
    paths.Config = root / "opt/etc";
    paths.Tmp = root / "opt/tmp";
    paths.Backup = root / "opt/bkp";
    (void)base::MkdirAll(paths.Config, 0755);
    auto text = config::Marshal(cfg);
    ASSERT_TRUE(text);
    ASSERT_TRUE(base::WriteFile(paths.Config + "/qor.yml", *text, 0600));
    // Every program the bundle runs; any other one fails the test.
    runner.Allow({"uname"}, Ok("Linux qor-host 6.1.0 x86_64\n"));
    runner.Allow({"docker", "ps"}, Ok("NAMES\tSTATUS\tPORTS\nmanager-api\tUp 2 hours\t\n"));
    runner.Allow({"docker", "logs"}, testing::Failed(1, "", "Error: No such container\n"));
    runner.Allow({"docker", "logs", "--tail", "500", "manager-api"}, Ok("api started\n"));
    runner.Allow({"systemctl", "status"}, testing::Failed(3, "", "○ unit inactive (dead)\n"));
    for (const char* probe : {"hostname", "df", "free", "uptime", "cat"}) runner.Allow({probe});
    for (const char* sub : {"version", "info", "images"}) runner.Allow({"docker", sub});
    runner.Allow({"docker", "compose", "version"}, Ok("2.29.1\n"));
  }

  std::string Stamp() { return base::LocalStamp(FakeClock().Now()); }
  std::string Base() { return "qor-support-" + Stamp(); }
  std::string Member(const std::string& archive, const std::string& name) {
    return Sh("tar -xzOf " + Q(archive) + " " + Q(Base() + "/" + name)).out;
  }
  std::vector<std::string> Listing(const std::string& archive) {
    return base::SplitLines(Sh("tar -tzf " + Q(archive)).out);
  }
};

// The bundle asks Docker for the logs of the platform stacks' containers,
// each once, in this order.
TEST_F(CollectorTest, ContainerLogsOfThePlatformStacksInOrder) {
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  ASSERT_TRUE(c.Collect());
  std::vector<std::string> asked;
  for (const auto& argv : runner.Argvs()) {
    if (argv.size() == 5 && argv[0] == "docker" && argv[1] == "logs") asked.push_back(argv[4]);
  }
  EXPECT_EQ(asked,
            (std::vector<std::string>{"manager-db", "manager-redis", "manager-minio", "manager-balancer",
                                      "manager-frontend", "manager-task", "manager-api", "worker-agent-db",
                                      "worker-agent-redis", "worker-agent", "alert-report-redis", "alert-report"}));
}

TEST_F(CollectorTest, BundleHoldsEveryPieceInArchiveOrder) {
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(*archive, paths.Tmp + "/" + Base() + ".tar.gz");
  std::string b = Base();
  EXPECT_EQ(Listing(*archive), (std::vector<std::string>{b,
                                                         b + "/00-analise.txt",
                                                         b + "/01-analise.json",
                                                         b + "/df.txt",
                                                         b + "/docker-images.txt",
                                                         b + "/docker-info.txt",
                                                         b + "/docker-ps.txt",
                                                         b + "/docker-version.txt",
                                                         b + "/free.txt",
                                                         b + "/hostname.txt",
                                                         b + "/logs",
                                                         b + "/logs/manager-api.log",
                                                         b + "/os-release.txt",
                                                         b + "/qor-alert-report-systemd.txt",
                                                         b + "/qor-config-sanitized.yml",
                                                         b + "/qor-database-systemd.txt",
                                                         b + "/qor-manager-systemd.txt",
                                                         b + "/qor-s3-systemd.txt",
                                                         b + "/qor-worker-systemd.txt",
                                                         b + "/uname.txt",
                                                         b + "/uptime.txt"}));
  EXPECT_EQ(Member(*archive, "uname.txt"), "Linux qor-host 6.1.0 x86_64\n");
  EXPECT_EQ(Member(*archive, "logs/manager-api.log"), "api started\n");
  EXPECT_EQ(Member(*archive, "qor-manager-systemd.txt"), "○ unit inactive (dead)\n")
      << "written whatever the exit status";

  std::string sanitized = Member(*archive, "qor-config-sanitized.yml");
  for (const char* secret : {"CRYPTKEY0001", "ADMINPASS0002", "DBPASS0003", "DBPASS0004", "REDISPASS0005",
                             "REDISPASS0006", "REDISPASS0007", "MINIOSECRET0009"}) {
    EXPECT_EQ(sanitized.find(secret), std::string::npos) << secret << " leaked:\n" << sanitized;
  }
  for (const char* visible : {"ACCESS0008", "qor_user", "qor-files", "acme"}) {
    EXPECT_NE(sanitized.find(visible), std::string::npos) << visible << " should stay:\n" << sanitized;
  }
  auto original = base::ReadFile(paths.Config + "/qor.yml");
  EXPECT_EQ(base::SplitLines(sanitized).size(), base::SplitLines(*original).size());

  // The ps template carries real tab characters.
  auto ps = std::find_if(runner.calls.begin(), runner.calls.end(),
                         [](const base::Command& cmd) { return cmd.argv.size() > 1 && cmd.argv[1] == "ps"; });
  ASSERT_NE(ps, runner.calls.end());
  EXPECT_EQ(ps->argv,
            (std::vector<std::string>{"docker", "ps", "-a", "--format", "table {{.Names}}\t{{.Status}}\t{{.Ports}}"}));
  auto modes = Sh("TZ=UTC tar -tvzf " + Q(*archive) + " " + Q(b + "/uname.txt") + " " + Q(b + "/logs"));
  // Private all the way: directories 0700, files 0600, the archive 0600
  // whatever the creation mask.
  EXPECT_EQ(modes.out.substr(0, 10), "drwx------") << modes.out;
  EXPECT_NE(modes.out.find("\n-rw-------"), std::string::npos) << modes.out;
  EXPECT_EQ(testing::ModeOf(*archive), 0600u);
  EXPECT_TRUE(Sh("ls -A " + Q(paths.Tmp)).out == Base() + ".tar.gz\n") << "work directory removed";
}

// The analysis opens the archive and is built from what the host says: the
// platform's containers only, the disks of the work area and of Docker's data,
// the checks handed in, the error lines of each log without their secrets.
TEST_F(CollectorTest, AnalysisComesFirstAndReadsTheHost) {
  runner.On({"docker", "version", "--format", "{{.Server.Version}}"}, Ok("27.1.1\n"));
  runner.On({"docker", "ps", "-a", "--format", "{{.Names}}\t{{.Label \"com.docker.compose.project\"}}"},
            Ok("manager-api\tqor-manager\nalien\tother-project\nworker-agent\tqor-worker\n"));
  runner.On({"docker", "inspect", "--format", kInspectFormat, "manager-api", "worker-agent"},
            Ok("/manager-api\trunning\tunhealthy\t7\n/worker-agent\texited\t\t2\n"));
  runner.On({"docker", "info", "--format", "{{.DockerRootDir}}"}, Ok("/srv/docker\n"));
  runner.On({"df", "-P", "-B1", "--", paths.Base, "/srv/docker"},
            Ok("Filesystem 1-blocks Used Available Capacity Mounted on\n"
               "/dev/sda1 53687091200 51539607552 2147483648 96% /\n"
               "/dev/sdb1 107374182400 10737418240 96636764160 10% /srv\n"));
  runner.On({"free", "-b"}, Ok("       total used free shared buff/cache available\n"
                               "Mem: 17179869184 1 1 1 1 8589934592\n"));
  runner.On({"docker", "logs", "--tail", "500", "manager-api"},
            Ok("started\nERROR login admin ADMINPASS0002 refused\nok\npanic: redis REDISPASS0005\n"));
  BundleFacts facts{
      "1.4.0",
      {{"root", platform::CheckLevel::Ok, "ok"},
       {"servicos externos", platform::CheckLevel::Fail, "https://u:DBPASS0003@db.example sem resposta"}}};
  Collector c(cfg, paths, runner, clock, DiscardLogger(), facts);
  auto archive = c.Collect();
  ASSERT_TRUE(archive) << archive.error().message();
  auto names = Listing(*archive);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[1], Base() + "/00-analise.txt") << "the first file of the archive";
  EXPECT_EQ(names[2], Base() + "/01-analise.json");

  const std::string text = Member(*archive, "00-analise.txt");
  for (const char* want :
       {"  qorctl:          1.4.0\n", "  Docker:          27.1.1\n", "  Docker Compose:  2.29.1\n",
        "  Tag das imagens: ", "  manager-api: running, unhealthy (reinicios: 7)\n",
        "  worker-agent: exited (reinicios: 2)\n", "2.0 GiB livres de 50.0 GiB (4%)  POUCO ESPACO\n",
        "  /srv/docker: 90.0 GiB livres de 100.0 GiB (90%)\n", "  memoria: 8.0 GiB disponiveis de 16.0 GiB (50%)\n",
        "  falha  servicos externos: https://********:********@db.example sem resposta\n",
        "  manager-api:\n    ERROR login admin ******** refused\n"
        "    panic: redis ********\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_NE(text.find("Tag das imagens: " + cfg.Platform.ImageTag + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("alien"), std::string::npos) << "a container of another project";
  EXPECT_EQ(text.find("  root"), std::string::npos) << "a check that passed";

  const std::string json = Member(*archive, "01-analise.json");
  for (const char* secret : {"ADMINPASS0002", "REDISPASS0005", "DBPASS0003"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["versions"]["qorctl"], "1.4.0");
  EXPECT_EQ(j["containers"].size(), 2u);
  EXPECT_EQ(j["disk"][1]["path"], "/srv/docker");
  EXPECT_EQ(j["log_errors"]["manager-api"][0], "ERROR login admin ******** refused");
}

// Without Docker the analysis still comes, saying what it could not find out.
TEST_F(CollectorTest, AnalysisNamesWhatTheHostDidNotSay) {
  base::ProcessOutput missing;
  missing.error = Error("exec: \"docker\": executable file not found in $PATH");
  runner.On({"docker"}, missing);
  runner.On({"free"}, testing::Failed(1, "free: command failed\n"));
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive) << archive.error().message();
  const std::string text = Member(*archive, "00-analise.txt");
  for (const char* want :
       {"  Docker:          desconhecida\n",
        "  versao do Docker: exec: \"docker\": executable file not found in $PATH\n",
        "  containers: exec:", "  memoria: exit status 1: free: command failed\n", "(nenhum container encontrado)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Docker's data directory unknown: its usual place is measured.
  bool measured = false;
  for (const auto& argv : runner.Argvs()) {
    if (argv.size() > 1 && argv[0] == "df" && argv[1] == "-P") {
      EXPECT_EQ(argv, (testing::Argv{"df", "-P", "-B1", "--", paths.Base, "/var/lib/docker"}));
      measured = true;
    }
  }
  EXPECT_TRUE(measured);
}

// A daemon that does not answer: the rest of the bundle is collected, the
// analysis says so first and names every call that failed, and no log is
// asked of it.
TEST_F(CollectorTest, StoppedDaemonIsNamedWithEveryFailedCall) {
  const char* down =
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  runner.On({"docker"}, testing::Failed(1, std::string(down) + "\n"));
  runner.On({"docker", "version"}, testing::Failed(1, std::string(down) + "\n", "Client: 27.0.3\n"));
  runner.On({"docker", "compose", "version"}, Ok("2.29.1\n"));
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive) << archive.error().message();
  for (const auto& argv : runner.Argvs()) {
    EXPECT_FALSE(argv.size() > 1 && argv[0] == "docker" && argv[1] == "logs") << "a log asked of a stopped daemon";
  }
  const std::string text = Member(*archive, "00-analise.txt");
  const std::string why = std::string("exit status 1: ") + down;
  EXPECT_NE(text.find("Gerada em: " + Stamp() + "\n\nATENCAO: o daemon do Docker nao respondeu (" + why +
                      ").\nContainers, logs e imagens nao puderam ser coletados; o restante foi coletado.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  logs dos containers: nao coletados, o daemon do Docker nao respondeu\n"), std::string::npos);
  EXPECT_NE(text.find("\nChamadas ao Docker que falharam\n  docker info: " + why + "\n  docker version: " + why +
                      "\n  docker info: " + why + "\n  docker ps: " + why + "\n  docker images: " + why +
                      "\n  docker version: " + why + "\n  docker ps: " + why + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("docker compose"), std::string::npos) << "the client alone answers it";
  // What does not need the daemon is there.
  EXPECT_EQ(Member(*archive, "uname.txt"), "Linux qor-host 6.1.0 x86_64\n");
  EXPECT_NE(Member(*archive, "qor-config-sanitized.yml").find("crypt:"), std::string::npos);
  auto json = nlohmann::json::parse(Member(*archive, "01-analise.json"));
  EXPECT_EQ(json["engine"]["answered"], false);
  EXPECT_EQ(json["engine"]["error"], why);
  EXPECT_EQ(json["failed_calls"].size(), 7u);
}

TEST_F(CollectorTest, MissingDockerIsRecordedInEachDockerFile) {
  base::ProcessOutput missing;
  missing.error = Error("exec: \"docker\": executable file not found in $PATH");
  runner.On({"docker"}, missing);
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive) << archive.error().message();
  for (const char* f : {"docker-version.txt", "docker-info.txt", "docker-ps.txt", "docker-images.txt"}) {
    EXPECT_EQ(Member(*archive, f), "erro: exec: \"docker\": executable file not found in $PATH\n") << f;
  }
  auto names = Listing(*archive);
  EXPECT_NE(std::find(names.begin(), names.end(), Base() + "/logs"), names.end());
  for (const auto& n : names) EXPECT_EQ(n.find(Base() + "/logs/"), std::string::npos) << n;
}

TEST_F(CollectorTest, FailedHostCommandKeepsItsOutputAfterTheError) {
  runner.On({"df"}, testing::Failed(1, "", "df: /mnt: Stale file handle\n"));
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive);
  EXPECT_EQ(Member(*archive, "df.txt"), "erro: exit status 1\ndf: /mnt: Stale file handle\n");
}

TEST_F(CollectorTest, UnreadableConfigurationLeavesOutConfigAndUnitFiles) {
  (void)base::RemoveAll(paths.Config + "/qor.yml");
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive);
  auto names = Listing(*archive);
  EXPECT_EQ(names.size(), 15u);  // base, the analysis, ten files, logs and one log
  for (const auto& n : names) {
    EXPECT_EQ(n.find("systemd"), std::string::npos) << n;
    EXPECT_EQ(n.find("sanitized"), std::string::npos) << n;
  }
  for (const auto& call : runner.calls) EXPECT_NE(call.argv[0], "systemctl");
}

TEST_F(CollectorTest, WorkDirectoryFailureEndsTheCollection) {
  ASSERT_TRUE(base::WriteFile(root / "opt/tmp", "a file where the directory belongs", 0644));
  Collector c(cfg, paths, runner, clock, DiscardLogger());
  EXPECT_FALSE(c.Collect());
}

TEST(SanitizeConfig, RedactsSensitiveLinesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"    password: hunter2", "    password: \"********\""},
      {"  admin_password: 'a: b'", "  admin_password: \"********\""},
      {"    secret_key: abc", "    secret_key: \"********\""},
      {"    access_key: AKIA", "    access_key: AKIA"},
      {"  key: 0123abcd", "  key: \"********\""},
      {"    bucket: monkeys", "    bucket: \"********\""},
      {"    user: qor", "    user: qor"},
      {"    PASSWORD: X", "    PASSWORD: \"********\""},
      {"password without colon", "password without colon"},
      {"    host: secret-host.example", "    host: \"********\""},
      // Keys an operator added by hand, named as the rule knows secrets.
      {"    api_token: abc", "    api_token: \"********\""},
      {"    auth: basic", "    auth: \"********\""},
      {"    private_cert: x", "    private_cert: \"********\""},
      {"    access-key: x", "    access-key: \"********\""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeConfig(c.in), c.out) << c.in;
}

// The configuration file as an operator may have edited it: secrets on the
// line after their key, in a literal block, quoted with escapes.
constexpr const char* kHandEdited = R"(version: "1.0"
crypt:
    key:
        CRYPTNEXTLINE0020
tenant:
    slug: acme
    admin_user: admin
    admin_password: |-
        BLOCKLINE-ONE-0021
        BLOCKLINE-TWO-0022
services:
    manager_db:
        mode: local
        user: qor_user
        password: "DB\"QUOTED\"0023"
    manager_redis:
        mode: local
        password: >-
            FOLDED0024
            PART0025
    manager_minio:
        mode: local
        access_key: ACCESS0008
        secret_key: 'MINIO''SECRET0026'
manager:
    balancer_url: https://ops:URLPASS0027@balancer.example
)";

TEST_F(CollectorTest, NoSecretReachesAnyFileOfTheBundle) {
  ASSERT_TRUE(base::WriteFile(paths.Config + "/qor.yml", kHandEdited, 0600));
  auto parsed = config::ParseYAML(kHandEdited);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->Tenant.AdminPassword, "BLOCKLINE-ONE-0021\nBLOCKLINE-TWO-0022");
  ASSERT_EQ(parsed->Services.ManagerRedis.Password, "FOLDED0024 PART0025");
  // Services that log their connection strings and secrets.
  runner.On({"docker", "logs", "--tail", "500", "manager-api"},
            Ok("connecting to postgres://qor_user:DB\"QUOTED\"0023@manager-db:5432/qor\n"
               "redis auth FOLDED0024 PART0025 ok\n"
               "tenant admin password BLOCKLINE-ONE-0021\nBLOCKLINE-TWO-0022\n"
               "crypt CRYPTNEXTLINE0020 minio MINIO'SECRET0026\n"
               "upstream https://svc:NOTINCONFIG0028@peer.example/x\n"));
  runner.On({"docker", "info"}, Ok("Registry: https://ops:URLPASS0027@balancer.example\n"));
  Collector c(*parsed, paths, runner, clock, DiscardLogger());
  auto archive = c.Collect();
  ASSERT_TRUE(archive) << archive.error().message();

  const std::string all = Sh("tar -xzOf " + Q(*archive)).out;
  ASSERT_NE(all.find("connecting to postgres://"), std::string::npos) << all;
  for (const char* secret : {"CRYPTNEXTLINE0020", "BLOCKLINE-ONE-0021", "BLOCKLINE-TWO-0022", "QUOTED", "FOLDED0024",
                             "PART0025", "SECRET0026", "URLPASS0027", "NOTINCONFIG0028"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " leaked:\n" << all;
  }
  std::string log = Member(*archive, "logs/manager-api.log");
  EXPECT_NE(log.find("redis auth ******** ok\n"), std::string::npos) << log;
  EXPECT_NE(log.find("upstream https://********:********@peer.example/x"), std::string::npos) << log;
  std::string sanitized = Member(*archive, "qor-config-sanitized.yml");
  EXPECT_EQ(base::SplitLines(sanitized).size(), base::SplitLines(kHandEdited).size()) << sanitized;
  for (const char* visible : {"ACCESS0008", "qor_user", "acme"}) {
    EXPECT_NE(sanitized.find(visible), std::string::npos) << visible << " should stay:\n" << sanitized;
  }
  // The password in the URL says PASS: the line names a secret and goes whole.
  EXPECT_NE(sanitized.find("    balancer_url: \"********\"\n"), std::string::npos) << sanitized;
}

TEST(Redact, EveryFormOfEverySecret) {
  config::Config c;
  c.Tenant.AdminPassword = "two\nlines";
  c.Services.WorkerDB.Password = "p\"q";
  c.Services.ManagerMinio.SecretKey = "it's";
  c.Worker.ConsoleURL = "https://u:CONPW@console/";
  c.Services.ManagerMinio.Endpoint = "http://TOKEN@minio:9000";
  c.Crypt.Key = "a%2Fb";
  auto secrets = SecretTexts(c);
  for (size_t i = 1; i < secrets.size(); ++i) EXPECT_GE(secrets[i - 1].size(), secrets[i].size());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"pw two\nlines end", "pw ******** end"},
      {"first: two\n    second: lines", "first: ********\n    second: ********"},
      {"escaped p\\\"q raw p\"q", "escaped ******** raw ********"},
      {"single 'it''s' raw it's", "single '********' raw ********"},
      {"CONPW and TOKEN", "******** and ********"},
      {"a%2Fb a/b", "******** ********"},
      {"nothing here", "nothing here"},
  };
  for (const auto& t : cases) EXPECT_EQ(Redact(t.in, secrets), t.out) << t.in;
}

TEST(SanitizeConfig, ValuesBelowTheirKeyAreRedacted) {
  EXPECT_EQ(sanitizeConfig("a:\n    password: |-\n        l1\n\n        l2\n    user: x\n"),
            "a:\n    password: \"********\"\n        ********\n\n        ********\n    user: x\n");
  EXPECT_EQ(sanitizeConfig("password:\n  next\nother: 1"), "password: \"********\"\n  ********\nother: 1");
  // A sibling at the same depth is not part of the value.
  EXPECT_EQ(sanitizeConfig("  password: x\n  user: y"), "  password: \"********\"\n  user: y");
}

TEST(SanitizeConfig, KeepsLineCountAndFinalNewline) {
  EXPECT_EQ(sanitizeConfig("a: 1\npassword: x\n"), "a: 1\npassword: \"********\"\n");
  EXPECT_EQ(sanitizeConfig("a: 1\npassword: x"), "a: 1\npassword: \"********\"");
  EXPECT_EQ(sanitizeConfig("\n\n"), "\n\n");
  EXPECT_EQ(sanitizeConfig(""), "");
}

}  // namespace
}  // namespace qor::support
