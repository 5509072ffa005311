// Planning, showing and writing the files of installed stacks from the
// configuration, on a temporary root with a strict runner.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "base/files.hpp"
#include "fakes/fakes.hpp"
#include "setup/apply.hpp"

namespace qor::setup {
namespace {

using qor::testing::Argv;
using qor::testing::FakeRunner;
using qor::testing::ModeOf;
using qor::testing::Ok;
using qor::testing::TempDir;

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Crypt.Key = "CryptKey0123456789abcdefCryptKey";
    cfg.Services.ManagerDB.Password = "OldDbPassword-1";
    ASSERT_TRUE(base::MkdirAll(paths.SystemdUnits, 0755));
  }
  ApplyOptions opts() { return ApplyOptions{runner, logs.logger, paths}; }
  ApplyPlan plan(const std::vector<std::string>& stacks) {
    auto p = PlanApply(cfg, stacks, opts());
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : ApplyPlan{};
  }
  std::vector<std::string> changedPaths(const ApplyPlan& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) {
      if (f.Changed()) out.push_back(f.path.substr(dir.path().size()));
    }
    return out;
  }
  // Brings `stacks` to the state install leaves: every file written.
  void installed(const std::vector<std::string>& stacks) {
    for (const auto& s : stacks) {
      runner.Allow({"systemctl", "daemon-reload"}, Ok());
      runner.Allow({"systemctl", "enable", "qor-" + s + ".service"}, Ok());
    }
    auto p = plan(stacks);
    ASSERT_TRUE(WriteChanges(p.files, opts()));
    runner.calls.clear();
  }

  TempDir dir;
  base::HostPaths paths = base::HostPaths::Under(dir.path());
  FakeRunner runner{FakeRunner::Mode::Strict};
  qor::testing::LogRecorder logs;
  config::Config cfg = config::NewDefault();
};

TEST_F(Apply, FirstRunWritesEveryFileWithInstallModesThenNothingChanges) {
  runner.On({"systemctl", "daemon-reload"}, Ok());
  runner.On({"systemctl", "enable", "qor-manager.service"}, Ok());
  runner.On({"systemctl", "enable", "qor-worker.service"}, Ok());
  auto p = plan({"worker", "manager"});
  EXPECT_EQ(p.stacks, (std::vector<std::string>{"manager", "worker"}));  // catalogue order
  EXPECT_EQ(changedPaths(p), (std::vector<std::string>{
                                 "/etc/zolt/manager/config/.env",
                                 "/opt/qor/etc/docker-compose-manager.yml",
                                 "/opt/qor/etc/traefik/traefik.yml",
                                 "/opt/qor/etc/traefik/config/dynamic.yml",
                                 "/etc/systemd/system/qor-manager.service",
                                 "/etc/zolt/worker-agent/config/.env",
                                 "/opt/qor/etc/docker-compose-worker.yml",
                                 "/etc/systemd/system/qor-worker.service",
                             }));
  EXPECT_EQ(p.StacksToRecreate(), (std::vector<std::string>{"manager", "worker"}));
  ASSERT_TRUE(WriteChanges(p.files, opts()));
  // systemd is reloaded once, when every unit is in place.
  EXPECT_EQ(runner.Argvs(), (std::vector<Argv>{{"systemctl", "daemon-reload"},
                                               {"systemctl", "enable", "qor-manager.service"},
                                               {"systemctl", "enable", "qor-worker.service"}}));
  EXPECT_EQ(ModeOf(dir / "etc/zolt/manager/config/.env"), 0600u);
  EXPECT_EQ(ModeOf(dir / "etc/zolt/manager/config"), 0700u);
  EXPECT_EQ(ModeOf(dir / "opt/qor/etc/docker-compose-manager.yml"), 0640u);
  EXPECT_EQ(ModeOf(dir / "opt/qor/etc/traefik/traefik.yml"), 0640u);
  EXPECT_EQ(ModeOf(dir / "etc/systemd/system/qor-worker.service"), 0644u);

  auto again = plan({"manager", "worker"});
  EXPECT_FALSE(again.Changed());
  EXPECT_TRUE(again.StacksToRecreate().empty());
  EXPECT_EQ(DescribeChanges(cfg, again), "");
}

TEST_F(Apply, AChangedValueTouchesOnlyItsStackAndKeepsModes) {
  installed({"manager", "worker", "alert-report"});
  ASSERT_EQ(::chmod((dir / "opt/qor/etc/docker-compose-manager.yml").c_str(), 0600), 0);
  cfg.Manager.Threads = 7;
  auto p = plan({"manager", "worker", "alert-report"});
  EXPECT_EQ(changedPaths(p),
            (std::vector<std::string>{"/etc/zolt/manager/config/.env", "/opt/qor/etc/docker-compose-manager.yml"}));
  EXPECT_EQ(p.StacksToRecreate(), std::vector<std::string>{"manager"});
  const std::string shown = DescribeChanges(cfg, p);
  EXPECT_NE(shown.find("  ~ THREADS: 5 -> 7\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("-      - THREADS=5\n+      - THREADS=7\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("--- " + (dir / "opt/qor/etc/docker-compose-manager.yml") + "\n"), std::string::npos);
  ASSERT_TRUE(WriteChanges(p.files, opts()));  // strict runner: no unit, no systemctl
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(ModeOf(dir / "opt/qor/etc/docker-compose-manager.yml"), 0600u);
  auto env = base::ReadFile(dir / "etc/zolt/manager/config/.env");
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("\nTHREADS=7\n"), std::string::npos);
  EXPECT_FALSE(plan({"manager"}).Changed());
}

TEST_F(Apply, SecretsChangedAreShownMaskedOnly) {
  installed({"database", "manager"});
  cfg.Services.ManagerDB.Password = "NewDbPassword-2";
  cfg.Services.ManagerMinio.Endpoint = "https://minio:UrlSecret-7@s3.example:9000";
  auto p = plan({"database", "manager"});
  EXPECT_EQ(p.StacksToRecreate(), (std::vector<std::string>{"database", "manager"}));
  const std::string shown = DescribeChanges(cfg, p);
  for (const char* secret : {"OldDbPassword-1", "NewDbPassword-2", "UrlSecret-7", "CryptKey0123"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
  }
  // Old and new mask alike, so each says that the secret changed.
  EXPECT_NE(shown.find("  ~ DB_PASSWORD: ******** -> ******** (valor secreto alterado)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("-      - POSTGRES_PASSWORD=********\n+      - POSTGRES_PASSWORD=********  (valor secreto "
                       "alterado)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("https://********:********@s3.example:9000"), std::string::npos) << shown;
}

// What a recreate would not carry into the data the containers keep: a
// local PostgreSQL's password is changed in the database, its user or
// database name, a local MinIO's credentials and crypt.key are refused.
TEST_F(Apply, CredentialChangesOfLocalServicesAreFound) {
  using Kind = SecretChange::Kind;
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
    // container, kind, and the part of the reason (Refused) or the password (PostgresPassword)
    std::vector<std::tuple<std::string, Kind, std::string>> want;
  } cases[] = {
      {"manager database password, used by the manager and the database stacks",
       [](config::Config& c) { c.Services.ManagerDB.Password = "N3w'pass $HOME \\x"; },
       {{"qor-database", Kind::PostgresPassword, "N3w'pass $HOME \\x"},
        {"manager-db", Kind::PostgresPassword, "N3w'pass $HOME \\x"}}},
      {"worker database user",
       [](config::Config& c) { c.Services.WorkerDB.User = "other"; },
       {{"worker-agent-db", Kind::Refused, "services.worker_db.user ou services.worker_db.name mudaria"}}},
      {"worker database emptied password",
       [](config::Config& c) { c.Services.WorkerDB.Password = ""; },
       {{"worker-agent-db", Kind::Refused, "services.worker_db.password ficaria vazia"}}},
      {"minio secret key",
       [](config::Config& c) { c.Services.ManagerMinio.SecretKey = "n3w-minio-secret"; },
       {{"qor-s3", Kind::Refused, "MinIO local qor-s3"},
        {"manager-minio", Kind::Refused, "MinIO local manager-minio"}}},
      {"minio access key",
       [](config::Config& c) { c.Services.ManagerMinio.AccessKey = "root2"; },
       {{"qor-s3", Kind::Refused, "access_key"}, {"manager-minio", Kind::Refused, "access_key"}}},
      {"encryption key, read by three stacks, reported once",
       [](config::Config& c) { c.Crypt.Key = "AnotherKey0123456789abcdefAnother"; },
       {{"manager-api", Kind::Refused, "crypt.key mudaria: os dados ja cifrados"}}},
      // Redis takes its password from the environment at every start and keeps none in its data.
      {"redis password", [](config::Config& c) { c.Services.ManagerRedis.Password = "n3w-redis"; }, {}},
      {"external database: nothing local keeps the password",
       [](config::Config& c) {
         c.Services.WorkerDB.Mode = config::kModeExternal;
         c.Services.WorkerDB.Password = "n3w";
       },
       {}},
      {"a value that is no credential", [](config::Config& c) { c.Manager.Threads = 9; }, {}},
  };
  const std::vector<std::string> all = {"database", "s3", "manager", "worker", "alert-report"};
  cfg.Services.ManagerMinio.SecretKey = "old-minio-secret";
  cfg.Services.WorkerDB.Password = "OldWorkerPassword";
  installed(all);
  const config::Config base = cfg;
  for (const auto& c : cases) {
    cfg = base;
    c.change(cfg);
    auto p = plan(all);
    std::vector<std::tuple<std::string, Kind, std::string>> got;
    for (const auto& s : p.secrets) {
      const std::string& text = s.kind == Kind::PostgresPassword ? s.password : s.reason;
      const auto want = std::find_if(std::begin(c.want), std::end(c.want),
                                     [&](const auto& w) { return std::get<0>(w) == s.container; });
      // The reason only needs to hold the wanted part.
      got.emplace_back(
          s.container, s.kind,
          want != std::end(c.want) && text.find(std::get<2>(*want)) != std::string::npos ? std::get<2>(*want) : text);
    }
    EXPECT_EQ(got, c.want) << c.what;
    for (const auto& s : p.PasswordChanges()) {
      EXPECT_EQ(s.user, "qor") << c.what;
      EXPECT_EQ(s.database, "qor") << c.what;
    }
    const std::string described = DescribeSecretChanges(p);
    EXPECT_EQ(described.empty(), c.want.empty()) << c.what;
    for (const char* secret : {"N3w'pass", "n3w-minio-secret", "AnotherKey", "old-minio-secret", "OldWorker"}) {
      EXPECT_EQ(described.find(secret), std::string::npos) << c.what << ": " << described;
    }
  }
}

// The password goes to docker exec through its environment: no argument
// names it, and the command changes nothing else.
TEST_F(Apply, PostgresPasswordTravelsInTheEnvironmentOnly) {
  SecretChange change;
  change.kind = SecretChange::Kind::PostgresPassword;
  change.container = "manager-db";
  change.user = "qor";
  change.database = "qor";
  change.password = "S3cret-in-env";
  base::Command seen;
  runner.On({"docker", "exec"}, [&](const base::Command& c) {
    seen = c;
    return Ok();
  });
  ASSERT_TRUE(ChangePostgresPassword(runner, change));
  ASSERT_GE(seen.argv.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(seen.argv.begin(), seen.argv.begin() + 9),
            (Argv{"docker", "exec", "-e", "QOR_NEW_PASSWORD", "-e", "QOR_ROLE", "-e", "QOR_DATABASE", "manager-db"}));
  for (const auto& a : seen.argv) EXPECT_EQ(a.find("S3cret"), std::string::npos) << a;
  EXPECT_EQ(seen.env, (std::vector<std::pair<std::string, std::string>>{
                          {"QOR_NEW_PASSWORD", "S3cret-in-env"}, {"QOR_ROLE", "qor"}, {"QOR_DATABASE", "qor"}}));

  runner.On({"docker", "exec"}, qor::testing::Failed(1,
                                                     "Error response from daemon: container manager-db is not "
                                                     "running; tried S3cret-in-env\n"));
  auto st = ChangePostgresPassword(runner, change);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not running"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find("S3cret"), std::string::npos) << st.error().message();
}

TEST_F(Apply, UnitAloneReloadsSystemdAndRecreatesNothing) {
  installed({"s3"});
  ASSERT_TRUE(base::WriteFile(dir / "etc/systemd/system/qor-s3.service", "[Unit]\nDescription=edited\n", 0644));
  auto p = plan({"s3"});
  EXPECT_EQ(changedPaths(p), std::vector<std::string>{"/etc/systemd/system/qor-s3.service"});
  EXPECT_TRUE(p.StacksToRecreate().empty());
  EXPECT_NE(DescribeChanges(cfg, p).find("-Description=edited\n"), std::string::npos);
  runner.On({"systemctl", "daemon-reload"}, Ok());
  runner.On({"systemctl", "enable", "qor-s3.service"}, Ok());
  ASSERT_TRUE(WriteChanges(p.files, opts()));
  EXPECT_FALSE(plan({"s3"}).Changed());
}

// Plain HTTP is redirected to the published HTTPS port: a new port changes
// the balancer's static file together with the Compose file's mapping.
TEST_F(Apply, AChangedHttpsPortRewritesTheBalancerRedirect) {
  installed({"manager"});
  cfg.Manager.HTTPSPort = 8443;
  auto p = plan({"manager"});
  EXPECT_EQ(changedPaths(p),
            (std::vector<std::string>{"/etc/zolt/manager/config/.env", "/opt/qor/etc/docker-compose-manager.yml",
                                      "/opt/qor/etc/traefik/traefik.yml"}));
  const std::string shown = DescribeChanges(cfg, p);
  EXPECT_NE(shown.find("-          to: websecure\n+          to: \":8443\"\n"), std::string::npos) << shown;
  ASSERT_TRUE(WriteChanges(p.files, opts()));
  EXPECT_FALSE(plan({"manager"}).Changed());
}

TEST_F(Apply, BalancerFileLeftAsADirectoryIsReplaced) {
  installed({"manager"});
  const std::string staticFile = dir / "opt/qor/etc/traefik/traefik.yml";
  ASSERT_TRUE(base::RemoveAll(staticFile));
  ASSERT_TRUE(base::MkdirAll(staticFile, 0755));
  auto p = plan({"manager"});
  EXPECT_EQ(changedPaths(p), std::vector<std::string>{"/opt/qor/etc/traefik/traefik.yml"});
  EXPECT_NE(DescribeChanges(cfg, p).find("(traefik, novo)"), std::string::npos);
  ASSERT_TRUE(WriteChanges(p.files, opts()));
  EXPECT_TRUE(base::IsRegularFile(staticFile));
  EXPECT_FALSE(plan({"manager"}).Changed());
}

// A file that cannot take its place after the database took the new
// password: the files go back, then the password; what cannot go back is
// said, with the state of the host and the command that finishes it.
class ApplyFailure : public Apply {
 protected:
  void SetUp() override {
    Apply::SetUp();
    installed({"manager"});
    env = dir / "etc/zolt/manager/config/.env";
    compose = dir / "opt/qor/etc/docker-compose-manager.yml";
    envBefore = base::ReadFile(env).value_or("");
    composeBefore = base::ReadFile(compose).value_or("");
    cfg.Services.ManagerDB.Password = "NewDbPassword-2";
  }
  // The database's answers to ALTER ROLE, in order; before the first, the
  // Compose file is swapped for a directory, so that it cannot take its
  // place; `then` runs too.
  void Database(std::vector<bool> answers, std::function<void()> then = {}) {
    runner.On({"docker", "exec"}, [this, answers, then](const base::Command& c) {
      for (const auto& [k, v] : c.env) {
        if (k == "QOR_NEW_PASSWORD") passwords.push_back(v);
      }
      if (passwords.size() == 1) {
        EXPECT_TRUE(base::RemoveAll(compose));
        EXPECT_TRUE(base::MkdirAll(compose, 0755));
        if (then) then();
      }
      const bool ok = answers.at(std::min(passwords.size(), answers.size()) - 1);
      return ok ? Ok() : qor::testing::Failed(1, "Error response from daemon: container manager-db is not running\n");
    });
  }
  std::string Apply() {
    auto p = plan({"manager"});
    EXPECT_EQ(p.PasswordChanges().size(), 1u);
    auto st = ApplyChanges(p, opts(), term);
    EXPECT_FALSE(st);
    const std::string msg = st ? "" : st.error().message();
    for (const std::string& text : {msg, logs.Text(), term.Screen()}) {
      EXPECT_EQ(text.find("DbPassword"), std::string::npos) << text;
    }
    for (const auto& c : runner.calls) {
      for (const auto& a : c.argv) EXPECT_EQ(a.find("DbPassword"), std::string::npos) << a;
    }
    return msg;
  }

  std::string env, compose, envBefore, composeBefore;
  std::vector<std::string> passwords;  // what each ALTER ROLE set
  qor::testing::FakeTerminal term;
};

TEST_F(ApplyFailure, TheOldPasswordAndTheOldFilesComeBack) {
  Database({true, true});
  const std::string msg = Apply();
  EXPECT_EQ(passwords, (std::vector<std::string>{"NewDbPassword-2", "OldDbPassword-1"}));
  EXPECT_TRUE(
      msg.starts_with("nada foi alterado (os arquivos ja gravados voltaram ao conteudo anterior e a senha "
                      "anterior voltou ao PostgreSQL local manager-db); corrija a causa e rode 'qorctl "
                      "apply' de novo: gravando " +
                      compose + ": "))
      << msg;
  EXPECT_EQ(base::ReadFile(env).value_or(""), envBefore);
  // No temporary file is left beside the files.
  auto left = base::ListDir(dir / "etc/zolt/manager/config");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{".env"});
}

TEST_F(ApplyFailure, APasswordThatCannotGoBackIsNamedWithTheCommandThatFinishes) {
  Database({true, false});
  const std::string msg = Apply();
  EXPECT_EQ(passwords, (std::vector<std::string>{"NewDbPassword-2", "OldDbPassword-1"}));
  EXPECT_TRUE(msg.starts_with("gravando " + compose + ": ")) << msg;
  EXPECT_NE(msg.find("\nO host ficou assim:\n"
                     "  - o PostgreSQL local manager-db tem a senha NOVA do usuario \"qor\" (a de "
                     "services.manager_db.password no qor.yml)\n"
                     "  - ainda com o conteudo anterior: " +
                     env + ", " + compose +
                     "\n"
                     "Para concluir, corrija a causa acima e rode 'qorctl apply': ele leva a senha nova ao banco "
                     "outra vez e grava os arquivos que faltam. Ate la, um container da stack manager que reinicie "
                     "com os arquivos anteriores nao entra no banco."),
            std::string::npos)
      << msg;
  EXPECT_EQ(base::ReadFile(env).value_or(""), envBefore);
}

TEST_F(ApplyFailure, AFileThatKeepsTheNewContentsKeepsTheNewPasswordToo) {
  // Once the database took the new password, no file written from here on
  // may be larger than a few bytes: the .env takes its place (a rename) but
  // cannot get its old contents back.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  Database({true, true}, [] {
    struct rlimit tiny {
      16, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  });
  const std::string msg = Apply();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  // The database was left alone: it agrees with the .env in place.
  EXPECT_EQ(passwords, std::vector<std::string>{"NewDbPassword-2"});
  EXPECT_NE(msg.find("\nO host ficou assim:\n"
                     "  - o PostgreSQL local manager-db tem a senha NOVA do usuario \"qor\" (a de "
                     "services.manager_db.password no qor.yml)\n"
                     "  - com o conteudo novo: " +
                     env + "\n  - ainda com o conteudo anterior: " + compose + "\nPara concluir,"),
            std::string::npos)
      << msg;
  EXPECT_NE(base::ReadFile(env).value_or("").find("NewDbPassword-2"), std::string::npos);
}

TEST_F(Apply, ASecondDatabaseThatRefusesLeavesTheFirstNamedWhenItCannotGoBack) {
  // Two databases change; the second refuses, and the first cannot take
  // its old password back: no file is written, and the error says which
  // database has the new password.
  cfg.Services.WorkerDB.Password = "OldWorkerPass-1";
  installed({"manager", "worker"});
  cfg.Services.ManagerDB.Password = "NewDbPassword-2";
  cfg.Services.WorkerDB.Password = "NewWorkerPass-2";
  auto p = plan({"manager", "worker"});
  ASSERT_EQ(p.PasswordChanges().size(), 2u);
  runner.OnSequence({"docker", "exec"}, {Ok(), qor::testing::Failed(1, "worker-agent-db is not running\n"),
                                         qor::testing::Failed(1, "manager-db is not running\n")});
  qor::testing::FakeTerminal term;
  auto st = ApplyChanges(p, opts(), term);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "nenhum arquivo foi alterado (o banco precisa estar rodando: 'qorctl start worker' e rode o apply de novo; o "
      "PostgreSQL local manager-db ficou com a senha NOVA do usuario \"qor\" (a de services.manager_db.password no "
      "qor.yml), que esse apply leva de novo): trocando a senha de "))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("Pass"), std::string::npos);
  EXPECT_FALSE(plan({"manager", "worker"}).StacksToRecreate().empty());  // nothing was written
}

TEST_F(ApplyFailure, AFileThatCannotBeWrittenStopsApplyBeforeTheDatabase) {
  // The .env cannot even be written under its temporary name: nothing
  // changes, and the database is not asked (no rule answers docker exec).
  ASSERT_TRUE(base::RemoveAll(env));
  ASSERT_TRUE(base::MkdirAll(env + "/taken", 0755));
  auto p = plan({"manager"});
  ASSERT_EQ(p.PasswordChanges().size(), 1u);
  auto st = ApplyChanges(p, opts(), term);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("nenhum arquivo foi alterado: escrevendo " + env + ": "))
      << st.error().message();
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(base::ReadFile(compose).value_or(""), composeBefore);
}

}  // namespace
}  // namespace qor::setup
