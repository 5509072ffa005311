// The install without questions: what it generates, what it refuses (all of
// it at once, before the host changes), where the host checks stop it, and
// the .env decisions taken without asking.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "setup/envfile.hpp"
#include "setup/installer.hpp"
#include "setup/unattended.hpp"

namespace qor::testing {
namespace {

// Each byte drawn is the next value of a counter: generated texts are known
// and two of them never repeat.
wizard::RandomSource Counter() {
  auto n = std::make_shared<uint8_t>(0);
  return [n](std::span<uint8_t> buf) -> Status {
    for (auto& b : buf) b = (*n)++ % 62;
    return {};
  };
}

config::Config Prepared() {
  auto cfg = config::NewDefault();
  cfg.Tenant.Slug = "acme";
  cfg.Manager.BalancerURL = "https://172.17.0.1";
  return cfg;
}

const std::vector<std::string> kFull = {"manager", "worker", "alert-report"};

TEST(FillGenerated, GeneratesWhatTheWizardWouldAndKeepsWhatIsThere) {
  auto cfg = Prepared();
  cfg.Services.WorkerDB.Password = "kept-worker-db";
  cfg.Services.ManagerRedis.Mode = config::kModeExternal;  // its password is the operator's
  auto done = setup::FillGenerated(cfg, kFull, Counter());
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, (std::vector<std::string>{"tenant.admin_password", "services.manager_db.password",
                                             "services.manager_minio.secret_key", "services.worker_redis.password",
                                             "services.alert_redis.password", "crypt.key"}));
  EXPECT_EQ(cfg.Tenant.AdminPassword.size(), 16u);
  EXPECT_EQ(cfg.Services.ManagerDB.Password.size(), 24u);
  EXPECT_NE(cfg.Services.ManagerDB.Password, cfg.Services.WorkerRedis.Password);
  EXPECT_EQ(cfg.Services.WorkerDB.Password, "kept-worker-db");
  EXPECT_EQ(cfg.Services.ManagerRedis.Password, "");
  EXPECT_EQ(cfg.Crypt.Key.size(), 64u);
  // The manager's URLs carry the HTTPS port; the worker's follows the manager's.
  EXPECT_EQ(cfg.Manager.BalancerURL, "https://172.17.0.1:443");
  EXPECT_EQ(cfg.Manager.NodeURL, "https://172.17.0.1:443");
  EXPECT_EQ(cfg.Worker.ConsoleURL, "https://172.17.0.1:443");

  // A second pass has nothing left to generate and changes nothing.
  const auto once = cfg;
  auto again = setup::FillGenerated(cfg, kFull, Counter());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(cfg, once);
}

TEST(FillGenerated, StandaloneStacksRunTheirServicesLocally) {
  auto cfg = config::NewDefault();
  cfg.Services.ManagerDB.Mode = config::kModeExternal;
  cfg.Services.ManagerMinio.Mode = config::kModeExternal;
  auto done = setup::FillGenerated(cfg, {"database", "s3"}, Counter());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, (std::vector<std::string>{"services.manager_db.password", "services.manager_redis.password",
                                             "services.manager_minio.secret_key", "crypt.key"}));
  EXPECT_EQ(cfg.Services.ManagerDB.Mode, config::kModeLocal);
  EXPECT_EQ(cfg.Services.ManagerMinio.Mode, config::kModeLocal);
  EXPECT_TRUE(cfg.Tenant.AdminPassword.empty()) << "no tenant without the manager or the worker";
}

TEST(FillGenerated, AFailingRandomSourceIsAnError) {
  auto cfg = Prepared();
  auto done =
      setup::FillGenerated(cfg, kFull, [](std::span<uint8_t>) -> Status { return Fail(Error("sem entropia")); });
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("sem entropia"), std::string::npos);
}

TEST(InheritSecrets, EmptySecretsComeFromTheInstalledFile) {
  auto installed = Prepared();
  installed.Crypt.Key = "installed-key";
  installed.Tenant.AdminPassword = "installed-admin";
  installed.Services.WorkerDB.Password = "installed-worker-db";
  installed.Services.ManagerMinio.SecretKey = "installed-minio";
  auto cfg = Prepared();
  cfg.Services.WorkerDB.Password = "prepared-worker-db";  // the prepared value wins
  auto taken = setup::InheritSecrets(cfg, installed);
  EXPECT_EQ(taken,
            (std::vector<std::string>{"crypt.key", "tenant.admin_password", "services.manager_minio.secret_key"}));
  EXPECT_EQ(cfg.Crypt.Key, "installed-key");
  EXPECT_EQ(cfg.Tenant.AdminPassword, "installed-admin");
  EXPECT_EQ(cfg.Services.WorkerDB.Password, "prepared-worker-db");
  EXPECT_EQ(cfg.Services.ManagerMinio.SecretKey, "installed-minio");
  EXPECT_EQ(cfg.Services.ManagerDB.Password, "") << "nothing to take, nothing invented";
}

TEST(UnattendedProblems, ListsEveryMissingOrInvalidValue) {
  struct Case {
    const char* name;
    std::vector<std::string> stacks;
    std::function<void(config::Config&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"prepared full", kFull, [](config::Config&) {}, {}},
      {"database needs no tenant", {"database"}, [](config::Config& c) { c.Tenant.Slug = ""; }, {}},
      {"defaults only",
       kFull,
       [](config::Config& c) {
         c.Tenant.Slug = "";
         c.Manager.BalancerURL = "";
       },
       {"tenant.slug eh obrigatorio", "manager.balancer_url eh obrigatorio", "worker.console_url eh obrigatorio"}},
      {"many at once",
       kFull,
       [](config::Config& c) {
         c.Manager.Threads = 0;
         c.Platform.ImageTag = "-bad";
         c.Tenant.Slug = "Acme Corp";
         c.Tenant.AdminPassword = "short";
         c.Worker.ConsoleUUIDServer = "not-a-uuid";
         c.Services.WorkerDB.Mode = config::kModeExternal;
         c.Services.WorkerDB.Name = "";
         c.Services.WorkerDB.User = "";
         c.Services.WorkerDB.Password = "";
       },
       {"manager.threads deve ser >= 1", "platform.image_tag invalida: tag da imagem nao pode comecar com '-'",
        "tenant.slug invalido: nome deve conter apenas letras minusculas, numeros e underline (ex: acme_x)",
        "tenant.admin_password invalido: senha deve ter pelo menos 8 caracteres",
        "worker.console_uuid_server invalido: formato UUID invalido", "services.worker_db.name eh obrigatorio",
        "services.worker_db.user eh obrigatorio", "services.worker_db.password eh obrigatorio"}},
      {"URL checked once, by the record's own rule first",
       {"manager"},
       [](config::Config& c) { c.Manager.BalancerURL = "ftp://manager"; },
       {"manager.balancer_url invalido: protocolo 'ftp' invalido"}},
      {"external MinIO",
       {"manager"},
       [](config::Config& c) {
         c.Services.ManagerMinio.Mode = config::kModeExternal;
         c.Services.ManagerMinio.Endpoint = "";
         c.Services.ManagerMinio.SecretKey = "";
       },
       {"services.manager_minio.endpoint eh obrigatorio", "services.manager_minio.secret_key eh obrigatorio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Prepared();
    c.change(cfg);
    ASSERT_TRUE(setup::FillGenerated(cfg, c.stacks, Counter()).has_value());
    auto got = setup::UnattendedProblems(cfg, c.stacks);
    ASSERT_EQ(got.size(), c.want.size()) << base::Join(got, "\n");
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i] << "\nwant: " << c.want[i];
    }
  }
}

TEST(EnvPolicy, WordsAndDecisionsWithoutAsking) {
  EXPECT_EQ(setup::ParseEnvPolicy("keep").value(), setup::EnvPolicy::Keep);
  EXPECT_EQ(setup::ParseEnvPolicy("overwrite").value(), setup::EnvPolicy::Overwrite);
  EXPECT_EQ(setup::ParseEnvPolicy("backup").value(), setup::EnvPolicy::Backup);
  EXPECT_FALSE(setup::ParseEnvPolicy("Keep").has_value());

  struct Case {
    setup::EnvPolicy policy;
    std::vector<std::string> rows;  // stacks still to configure
    bool file_stays;
    bool backup_made;
  };
  for (const auto& c : {Case{setup::EnvPolicy::Keep, {"worker"}, true, false},
                        Case{setup::EnvPolicy::Overwrite, {"manager", "worker"}, true, false},
                        Case{setup::EnvPolicy::Backup, {"manager", "worker"}, false, true}}) {
    FakeContext fc;  // nothing is read from the terminal: no key is fed
    std::vector<setup::ServiceDir> rows;
    for (const auto& row : setup::ServiceDirsUnder(fc.ctx.paths.Zolt)) {
      if (row.StackName == "manager" || row.StackName == "worker") rows.push_back(row);
    }
    ASSERT_TRUE(base::MkdirAll(rows[0].ConfigDir, 0700));
    const std::string env = setup::EnvFilePath(rows[0]);
    ASSERT_TRUE(base::WriteFile(env, "X=1\n", 0600));
    auto kept = setup::stepHandleEnvFiles(fc.ctx, rows, c.policy);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    std::vector<std::string> stacks;
    for (const auto& r : *kept) stacks.push_back(r.StackName);
    EXPECT_EQ(stacks, c.rows);
    EXPECT_EQ(base::PathExists(env), c.file_stays);
    auto listing = base::ListDir(rows[0].ConfigDir);
    ASSERT_TRUE(listing.has_value());
    const bool backup = std::any_of(listing->begin(), listing->end(),
                                    [](const std::string& n) { return n.starts_with(".env.backup."); });
    EXPECT_EQ(backup, c.backup_made);
  }
}

// The checks the installer runs, recorded; `level` for every line.
struct RecordedChecks {
  platform::CheckLevel level = platform::CheckLevel::Ok;
  int calls = 0;
  std::string component;
  setup::ChecksFn Fn() {
    return [this](const config::Config&, const std::string& word) {
      ++calls;
      component = word;
      return platform::CheckResults{{"porta http 80", level, "em uso por outro programa"},
                                    {"root", platform::CheckLevel::Ok, "executando como root"}};
    };
  }
};

// Every file under the context's root, for "nothing changed".
std::vector<std::string> Tree(const FakeContext& fc) {
  std::vector<std::string> out;
  (void)base::WalkTree(fc.root.path(), [&out](const base::WalkEntry& e) {
    out.push_back(e.rel);
    return Status{};
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RunUnattended, AnIncompleteFileChangesNothingAndListsEveryProblem) {
  FakeContext fc(FakeRunner::Mode::Strict);  // no command may run
  auto cfg = config::NewDefault();
  cfg.Manager.HTTPPort = 0;
  ASSERT_TRUE(config::Save(cfg, fc.ctx.config_path));
  const std::string before = base::ReadFile(fc.ctx.config_path).value();
  const auto tree = Tree(fc);
  RecordedChecks checks;
  setup::Installer installer(fc.ctx);
  installer.SetChecks(checks.Fn());
  auto st = installer.RunUnattended("full", {});
  ASSERT_FALSE(st.has_value());
  const std::string msg = st.error().message();
  for (const char* part : {"incompleta ou invalida; nada foi alterado", "  - manager.http_port: porta 0 fora do range",
                           "  - tenant.slug eh obrigatorio", "  - manager.balancer_url eh obrigatorio",
                           "  - worker.console_url eh obrigatorio"}) {
    EXPECT_NE(msg.find(part), std::string::npos) << part << "\n" << msg;
  }
  EXPECT_EQ(msg.find("crypt.key"), std::string::npos) << "generated, not missing: " << msg;
  EXPECT_NE(msg.find("Corrija o arquivo (qorctl config set CHAVE VALOR ou um editor)"), std::string::npos) << msg;
  EXPECT_EQ(checks.calls, 0);
  EXPECT_EQ(base::ReadFile(fc.ctx.config_path).value(), before);
  EXPECT_EQ(Tree(fc), tree);
}

// On a bare host there is no file to correct: the way out is the command
// that writes one, for the component asked for.
TEST(RunUnattended, WithoutAFileItPointsToConfigInit) {
  FakeContext fc(FakeRunner::Mode::Strict);
  setup::Installer installer(fc.ctx);
  RecordedChecks checks;
  installer.SetChecks(checks.Fn());
  auto st = installer.RunUnattended("worker-agent", {});
  ASSERT_FALSE(st.has_value());
  const std::string msg = st.error().message();
  EXPECT_NE(msg.find("Crie o arquivo com 'qorctl config init worker-agent', defina o que falta com 'qorctl config "
                     "set CHAVE VALOR' e rode de novo."),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("Corrija o arquivo"), std::string::npos) << msg;
  EXPECT_FALSE(base::PathExists(fc.ctx.config_path));
}

TEST(RunUnattended, AFailedCheckStopsBeforeTheHostChanges) {
  FakeContext fc(FakeRunner::Mode::Strict);
  ASSERT_TRUE(config::Save(Prepared(), fc.ctx.config_path));
  const auto tree = Tree(fc);
  RecordedChecks checks;
  checks.level = platform::CheckLevel::Fail;
  setup::Installer installer(fc.ctx);
  installer.SetChecks(checks.Fn());
  auto st = installer.RunUnattended("manager", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(checks.calls, 1);
  EXPECT_EQ(checks.component, "manager");
  EXPECT_NE(st.error().message().find("verificacoes do host falharam:\n  - porta http 80: em uso por outro programa\n"),
            std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("--skip-checks"), std::string::npos);
  EXPECT_NE(fc.term.Out().find("porta http 80  falha   em uso por outro programa\n"), std::string::npos)
      << fc.term.Out();
  EXPECT_EQ(Tree(fc), tree);
}

// A kept .env counts as an installed service only when what the install
// writes after it is there too: the Compose file, the unit and a container
// for every service the file declares. Otherwise an install that stopped
// half-way would be answered with "nothing to install" and exit status 0.
TEST(RunUnattended, EveryServiceKeptEndsWithoutChangesOnlyWhenDeployed) {
  const std::string composeText = "services:\n  manager-api:\n    image: a\n  manager-db:\n    image: b\n";
  const std::string psRow = "\trunning\thealthy\t\t";
  struct Case {
    const char* name;
    bool compose;
    bool unit;
    std::optional<base::ProcessOutput> ps;  // nullopt: docker is not asked
    const char* fails_with;                 // null: "nothing to install"
  };
  const Case cases[] = {
      {"only the .env", false, false, std::nullopt, "  - manager: falta "},
      {"no unit", true, false, std::nullopt, "  - manager: falta a unit "},
      {"no containers", true, true, Ok(""), "  - manager: sem containers: manager-api, manager-db\n"},
      {"one container missing", true, true, Ok("manager-db" + psRow + "manager-db\t0\n"),
       "  - manager: sem containers: manager-api\n"},
      {"engine unreachable", true, true, Failed(1, "Cannot connect to the Docker daemon\n"),
       "nao foi possivel listar os containers de manager: "},
      {"deployed", true, true, Ok("manager-api" + psRow + "manager-api\t0\nmanager-db" + psRow + "manager-db\t0\n"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fc(FakeRunner::Mode::Strict);
    ASSERT_TRUE(config::Save(Prepared(), fc.ctx.config_path));
    for (const auto& row : setup::ServiceDirsUnder(fc.ctx.paths.Zolt)) {
      if (row.StackName != "manager") continue;
      ASSERT_TRUE(base::MkdirAll(row.ConfigDir, 0700));
      ASSERT_TRUE(base::WriteFile(setup::EnvFilePath(row), "X=1\n", 0600));
    }
    const std::string file = fc.ctx.paths.ConfigDir() + "/docker-compose-manager.yml";
    if (c.compose) {
      ASSERT_TRUE(base::WriteFile(file, composeText, 0640));
    }
    if (c.unit) {
      ASSERT_TRUE(base::MkdirAll(fc.ctx.paths.SystemdUnits, 0755));
      ASSERT_TRUE(base::WriteFile(fc.ctx.paths.SystemdUnits + "/qor-manager.service", "[Unit]\n", 0644));
    }
    if (c.ps) {
      fc.runner.On({"docker", "compose", "-f", file, "-p", "qor-manager", "ps", "--all"}, *c.ps);
    }
    const auto tree = Tree(fc);
    RecordedChecks checks;
    setup::Installer installer(fc.ctx);
    installer.SetChecks(checks.Fn());
    auto st = installer.RunUnattended("manager", {});
    if (c.fails_with == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_NE(fc.term.Out().find("Nada a instalar"), std::string::npos) << fc.term.Out();
    } else {
      ASSERT_FALSE(st.has_value()) << fc.term.Out();
      EXPECT_NE(st.error().message().find(c.fails_with), std::string::npos) << st.error().message();
      EXPECT_EQ(fc.term.Out().find("Nada a instalar"), std::string::npos) << fc.term.Out();
      if (std::string(c.name) != "engine unreachable") {
        EXPECT_NE(st.error().message().find("--env backup"), std::string::npos) << st.error().message();
      }
    }
    EXPECT_EQ(checks.calls, 0);
    EXPECT_EQ(Tree(fc), tree);
  }
}

TEST(RunInteractive, AnswersEndingTooSoonNameTheWayWithoutQuestions) {
  FakeContext fc;  // standard input is not a terminal and holds nothing
  RecordedChecks checks;
  setup::Installer installer(fc.ctx);
  installer.SetChecks(checks.Fn());
  auto st = installer.Run(std::nullopt);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("a entrada padrao nao e um terminal"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("qorctl install <componente> --yes"), std::string::npos);
  EXPECT_EQ(checks.calls, 0);
}

// Every catalogue stack has exactly one row of unattended rules, and only those.
TEST(UnattendedRules, OneRowPerCatalogueStack) {
  std::vector<std::string_view> want;
  for (const auto& e : base::Stacks().All()) want.push_back(e.Stack);
  EXPECT_EQ(setup::StackRuleNames(), want);
}

}  // namespace
}  // namespace qor::testing
