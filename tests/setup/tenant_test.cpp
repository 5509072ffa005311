// Tenant provisioning: readiness wait, the four provisioning commands, the
// initialisation of all tenants, the server UUID and the install step.
// The Python scripts are run for real against small stand-ins of the
// application's modules, so that hostile values are shown to arrive intact.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/embedded.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"
#include "setup/install_steps.hpp"
#include "setup/tenant.hpp"

namespace qor::setup {
namespace {

using qor::testing::Failed;
using qor::testing::FakeClock;
using qor::testing::FakeRunner;
using qor::testing::FakeTerminal;
using qor::testing::Ok;
using qor::testing::TempDir;

const std::vector<std::string> kInspect = {
    "docker", "inspect", "--format",
    "{{.State.Running}}|{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}", "manager-api"};

// Values that would change a command if they were pasted into it.
const std::string kHostileSlug = "acme\"); __import__('os').system('id') #\\ é";
const std::string kHostileUser = "adm'in\"\n$(reboot)";
const std::string kHostilePassword = "p\"a's$s`w\\d\nx";

// Every docker call a test expects is named by a rule: any other fails it.
class Seams : public ::testing::Test {
 protected:
  qor::testing::FakeContext fc_{FakeRunner::Mode::Strict};
  FakeRunner& runner_ = fc_.runner;
  FakeTerminal& term_ = fc_.term;
  FakeClock& clock_ = fc_.clock;
};

// ---- Python stand-ins ------------------------------------------------------

struct PyFiles {
  const char* path;
  const char* text;
};

const PyFiles kPyModules[] = {
    {"tenants/__init__.py", ""},
    {"tenants/models.py", R"PY(
import json, os
def rec(**kw):
    with open(os.environ["FAKE_LOG"], "a") as f:
        f.write(json.dumps(kw) + "\n")
class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)
        self.id = 7
        self.uuid = "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41"
class QS:
    def __init__(self, name, items):
        self.name, self.items = name, items
    def first(self):
        return None
    def exclude(self, **kw):
        rec(model=self.name, op="exclude", **kw)
        return self
    def __iter__(self):
        return iter(self.items)
class Manager:
    def __init__(self, name, items=()):
        self.name, self.items = name, list(items)
    def filter(self, **kw):
        rec(model=self.name, op="filter", **kw)
        return QS(self.name, self.items)
    def first(self):
        return None
    def create(self, **kw):
        rec(model=self.name, op="create", **{k: v for k, v in kw.items() if isinstance(v, (str, bool, int))})
        return Obj(**kw)
class Tenant:
    objects = Manager("Tenant", [Obj(schema_name="tenant_a"), Obj(schema_name="tenant_b")])
)PY"},
    {"tenants/utils.py", R"PY(
from tenants.models import rec
def initialize_tenant_defaults(schema):
    rec(op="initialize", schema=schema)
    if schema == "tenant_b":
        raise RuntimeError("boom")
)PY"},
    {"django_tenants/__init__.py", ""},
    {"django_tenants/utils.py", R"PY(
from tenants.models import Manager, rec
class Domain:
    objects = Manager("Domain")
def get_tenant_domain_model():
    return Domain
class schema_context:
    def __init__(self, schema):
        rec(op="schema_context", schema=schema)
    def __enter__(self):
        return self
    def __exit__(self, *a):
        return False
)PY"},
    {"django/__init__.py", ""},
    {"django/contrib/__init__.py", ""},
    {"django/contrib/auth/__init__.py", R"PY(
from tenants.models import Manager, Obj, rec
class UserManager(Manager):
    def create_superuser(self, **kw):
        rec(model="User", op="create_superuser", **kw)
        return Obj(**kw)
class User:
    objects = UserManager("User")
def get_user_model():
    return User
)PY"},
    {"core/__init__.py", ""},
    {"core/models.py", R"PY(
from tenants.models import Manager
class UUIDServer:
    objects = Manager("UUIDServer")
)PY"},
};

class Python {
 public:
  Python() {
    for (const auto& f : kPyModules) {
      const std::string path = tmp_ / f.path;
      EXPECT_TRUE(base::MkdirAll(base::DirName(path), 0755));
      EXPECT_TRUE(base::WriteFile(path, f.text, 0644));
    }
  }
  static bool Available() { return !base::FindExecutable("python3").empty(); }

  // Runs `script` as `manage.py shell -c` would; returns the records.
  std::vector<nlohmann::json> Run(const std::string& script,
                                  const std::vector<std::pair<std::string, std::string>>& env,
                                  std::string* out = nullptr) {
    base::Command cmd = base::Command::Combined({"python3", "-c", script});
    cmd.env = env;
    cmd.env.emplace_back("PYTHONPATH", tmp_.path());
    cmd.env.emplace_back("FAKE_LOG", tmp_ / "log");
    cmd.env.emplace_back("PYTHONIOENCODING", "utf-8");
    auto res = base::RealProcessRunner().Run(cmd);
    EXPECT_TRUE(res.ok()) << res.out;
    if (out) *out = res.out;
    std::vector<nlohmann::json> recs;
    auto text = base::ReadFile(tmp_ / "log");
    if (text) {
      for (const auto& line : base::SplitLines(*text)) recs.push_back(nlohmann::json::parse(line));
    }
    base::RemoveAll(tmp_ / "log");
    return recs;
  }

 private:
  TempDir tmp_;
};

// The words bash makes of a `bash -c` line, with cd, source and python
// standing in as functions that only show their arguments.
std::vector<std::string> ShellWords(const std::string& line) {
  base::Command cmd =
      base::Command::Collect({"bash", "-c",
                              "cd() { printf 'cd:%s\\0' \"$@\"; }; source() { printf 'source:%s\\0' \"$@\"; }; "
                              "python() { for a; do printf '%s\\0' \"$a\"; done; }; eval \"$1\"",
                              "_", line});
  auto res = base::RealProcessRunner().Run(cmd);
  EXPECT_TRUE(res.ok()) << res.err;
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < res.out.size(); ++i) {
    if (res.out[i] == '\0') {
      words.push_back(res.out.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// ---- WaitForContainer -------------------------------------------------------

TEST_F(Seams, WaitReturnsWhenRunningAndHealthy) {
  runner_.OnSequence({"docker", "inspect"}, {Failed(1, "No such object"), Ok("false|none\n"), Ok("true|starting\n"),
                                             Ok("true|unhealthy"), Ok("  true|healthy \n")});
  ASSERT_TRUE(WaitForContainer(runner_, clock_, "manager-api", std::chrono::seconds(180)));
  EXPECT_EQ(runner_.calls.size(), 5u);
  EXPECT_EQ(runner_.calls[0].argv, kInspect);
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
}

TEST_F(Seams, WaitWithoutHealthCheckIsReadyOnceRunning) {
  runner_.On({"docker", "inspect"}, Ok("true|none\n"));
  ASSERT_TRUE(WaitForContainer(runner_, clock_, "manager-api", std::chrono::seconds(180)));
  runner_.On({"docker", "inspect"}, Ok("true\n"));  // no bar: health counts as none
  ASSERT_TRUE(WaitForContainer(runner_, clock_, "manager-api", std::chrono::seconds(180)));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(Seams, WaitTimesOutWithTheLimitAsADuration) {
  runner_.On({"docker", "inspect"}, Failed(1, "Error: No such object: manager-api"));
  auto st = WaitForContainer(runner_, clock_, "manager-api", std::chrono::seconds(180));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "container manager-api nao ficou pronto em 3m0s");
  EXPECT_EQ(runner_.calls.size(), 60u);  // one query every 3 s for 180 s
}

// ---- RunTenantSetup ---------------------------------------------------------

TEST_F(Seams, TenantSetupRunsFourCommandsWithValuesThatCannotEscape) {
  std::vector<TenantSetupResult> results;
  runner_.On({"docker", "exec"}, Ok("  feito \n"));
  auto st = RunTenantSetup(runner_, fc_.logger, kHostileSlug, kHostileUser, kHostilePassword, results);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Step, "Provisionamento idempotente do tenant " + kHostileSlug);
  EXPECT_EQ(results[1].Step, "Migracao do schema do tenant");
  EXPECT_EQ(results[2].Step, "Inicializacao de dados default (Region, License, configs)");
  EXPECT_EQ(results[3].Step, "Provisionamento idempotente do usuario admin (" + kHostileUser + ")");
  for (const auto& r : results) {
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output, "feito");
    EXPECT_FALSE(r.Error.has_value());
  }

  ASSERT_EQ(runner_.calls.size(), 4u);
  const std::vector<std::string> head = {"docker", "exec", "-w", "/opt/app", "manager-api", "/opt/app/venv/bin/python"};
  auto argv = [&](size_t i) -> const std::vector<std::string>& { return runner_.calls[i].argv; };
  // The scripts are constant: the same text whatever the values.
  std::vector<std::string> tenant = {"docker",      "exec",
                                     "-e",          "QOR_TENANT_SCHEMA",
                                     "-e",          "QOR_TENANT_SLUG",
                                     "-e",          "QOR_TENANT_DOMAIN",
                                     "-w",          "/opt/app",
                                     "manager-api", "/opt/app/venv/bin/python",
                                     "manage.py",   "shell",
                                     "-c",          std::string(*base::Embedded("setup/scripts/tenant.py"))};
  EXPECT_EQ(argv(0), tenant);
  auto migrate = head;
  migrate.insert(migrate.end(), {"manage.py", "migrate_schemas", "--tenant", "--verbosity=1"});
  EXPECT_EQ(argv(1), migrate);
  auto init = head;
  init.insert(init.end(), {"manage.py", "initialize_tenant", "--schema", "tenant_" + kHostileSlug});
  EXPECT_EQ(argv(2), init);
  std::vector<std::string> admin = {"docker",      "exec",
                                    "-e",          "QOR_TENANT_SCHEMA",
                                    "-e",          "QOR_ADMIN_USERNAME",
                                    "-e",          "QOR_ADMIN_EMAIL",
                                    "-e",          "DJANGO_SUPERUSER_PASSWORD",
                                    "-w",          "/opt/app",
                                    "manager-api", "/opt/app/venv/bin/python",
                                    "manage.py",   "shell",
                                    "-c",          std::string(*base::Embedded("setup/scripts/admin.py"))};
  EXPECT_EQ(argv(3), admin);

  // Values travel only in the docker client's environment.
  for (size_t i = 0; i < 4; ++i) {
    for (const auto& a : argv(i)) {
      EXPECT_EQ(a.find("s$s`w"), std::string::npos) << a;
      EXPECT_EQ(a.find("$(reboot)"), std::string::npos) << a;
      if (i != 2) {
        EXPECT_EQ(a.find("__import__"), std::string::npos) << a;  // 2 takes the schema as an argument
      }
    }
    EXPECT_EQ(runner_.calls[i].out, base::Sink::Collect);
    EXPECT_EQ(runner_.calls[i].err, base::Sink::Merge);
  }
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(runner_.calls[0].env, (Env{{"QOR_TENANT_SCHEMA", "tenant_" + kHostileSlug},
                                       {"QOR_TENANT_SLUG", kHostileSlug},
                                       {"QOR_TENANT_DOMAIN", kHostileSlug + ".qor.localhost"}}));
  EXPECT_TRUE(runner_.calls[1].env.empty());
  EXPECT_TRUE(runner_.calls[2].env.empty());
  EXPECT_EQ(runner_.calls[3].env, (Env{{"QOR_TENANT_SCHEMA", "tenant_" + kHostileSlug},
                                       {"QOR_ADMIN_USERNAME", kHostileUser},
                                       {"QOR_ADMIN_EMAIL", "admin@localhost"},
                                       {"DJANGO_SUPERUSER_PASSWORD", kHostilePassword}}));

  if (!Python::Available()) GTEST_SKIP() << "python3 not installed";
  Python py;
  std::string out;
  auto recs = py.Run(argv(0).back(), runner_.calls[0].env, &out);
  ASSERT_EQ(recs.size(), 4u) << out;
  EXPECT_EQ(recs[0],
            (nlohmann::json{{"model", "Tenant"}, {"op", "filter"}, {"schema_name", "tenant_" + kHostileSlug}}));
  EXPECT_EQ(recs[1], (nlohmann::json{{"model", "Tenant"},
                                     {"op", "create"},
                                     {"schema_name", "tenant_" + kHostileSlug},
                                     {"slug", kHostileSlug},
                                     {"name", kHostileSlug},
                                     {"description", "Tenant " + kHostileSlug}}));
  const std::string domain = kHostileSlug + ".qor.localhost";
  EXPECT_EQ(recs[2], (nlohmann::json{{"model", "Domain"}, {"op", "filter"}, {"domain", domain}}));
  EXPECT_EQ(recs[3], (nlohmann::json{{"model", "Domain"}, {"op", "create"}, {"domain", domain}, {"is_primary", true}}));
  EXPECT_EQ(out, "Tenant tenant_" + kHostileSlug + " criado (id=7)\nDomain " + domain + " criado\n");

  recs = py.Run(argv(3).back(), runner_.calls[3].env, &out);
  ASSERT_EQ(recs.size(), 3u) << out;
  EXPECT_EQ(recs[0], (nlohmann::json{{"op", "schema_context"}, {"schema", "tenant_" + kHostileSlug}}));
  EXPECT_EQ(recs[1], (nlohmann::json{{"model", "User"}, {"op", "filter"}, {"username", kHostileUser}}));
  EXPECT_EQ(recs[2], (nlohmann::json{{"model", "User"},
                                     {"op", "create_superuser"},
                                     {"username", kHostileUser},
                                     {"email", "admin@localhost"},
                                     {"password", kHostilePassword}}));
  EXPECT_EQ(out, "Superuser " + kHostileUser + " criado (id=7)\n");
}

TEST_F(Seams, TenantSetupStopsAtTheFirstFailingStep) {
  runner_.On({"docker", "exec"}, Ok("Tenant tenant_acme criado (id=1)"));
  runner_.On(
      {"docker", "exec", "-w", "/opt/app", "manager-api", "/opt/app/venv/bin/python", "manage.py", "migrate_schemas"},
      Failed(1, "", "  relation missing\n"));
  std::vector<TenantSetupResult> results;
  auto st = RunTenantSetup(runner_, fc_.logger, "acme", "admin", "pw", results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Migracao do schema do tenant: exit status 1\nOutput: relation missing");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Success);
  EXPECT_FALSE(results[1].Success);
  EXPECT_EQ(results[1].Output, "relation missing");
  ASSERT_TRUE(results[1].Error.has_value());
  EXPECT_EQ(results[1].Error->message(), st.error().message());
  EXPECT_EQ(runner_.calls.size(), 2u);
}

TEST_F(Seams, AValueWithANulByteIsRefusedBeforeAnythingRuns) {
  std::vector<TenantSetupResult> results;
  auto st = RunTenantSetup(runner_, fc_.logger, "acme", "admin", std::string("pw\0rest", 7), results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Provisionamento idempotente do usuario admin (admin): DJANGO_SUPERUSER_PASSWORD contem um caractere nulo");
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(runner_.calls.empty());
  auto uuid = FetchUUIDServer(runner_, std::string("a\0b", 3));
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().message(), "obtendo uuid_server: QOR_TENANT_SCHEMA contem um caractere nulo");
  EXPECT_TRUE(runner_.calls.empty());
}

// ---- InitializeAllTenants and FetchUUIDServer -------------------------------

TEST_F(Seams, InitializeAllTenantsRunsOneShellLine) {
  runner_.On({"docker", "exec"}, Ok());
  ASSERT_TRUE(InitializeAllTenants(runner_));
  ASSERT_EQ(runner_.calls.size(), 1u);
  const auto& argv = runner_.calls[0].argv;
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"docker", "exec", "manager-api", "bash", "-c"}));
  auto words = ShellWords(argv[5]);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0], "cd:/opt/app");
  EXPECT_EQ(words[1], "source:venv/bin/activate");
  EXPECT_EQ(std::vector<std::string>(words.begin() + 2, words.begin() + 5),
            (std::vector<std::string>{"manage.py", "shell", "-c"}));

  if (!Python::Available()) GTEST_SKIP() << "python3 not installed";
  Python py;
  std::string out;
  auto recs = py.Run(words[5], {}, &out);
  EXPECT_EQ(out, "OK: tenant_a\nFAIL: tenant_b: boom\n");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], (nlohmann::json{{"model", "Tenant"}, {"op", "filter"}, {"is_active", true}}));
  EXPECT_EQ(recs[1], (nlohmann::json{{"model", "Tenant"}, {"op", "exclude"}, {"schema_name", "public"}}));
}

TEST_F(Seams, InitializeAllTenantsFailure) {
  runner_.On({"docker", "exec"}, Failed(1, "", "\nError response from daemon: container not running\n"));
  auto st = InitializeAllTenants(runner_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "inicializando tenants: exit status 1\nOutput: Error response from daemon: container not running");
}

TEST_F(Seams, FetchUUIDServerPassesTheSchemaThroughTheEnvironment) {
  runner_.On({"docker", "exec"}, Ok("Warning: something\n  0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41  \nmore\n"));
  auto uuid = FetchUUIDServer(runner_, kHostileSlug);
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41");

  const auto& call = runner_.calls.at(0);
  ASSERT_EQ(call.argv.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(call.argv.begin(), call.argv.begin() + 7),
            (std::vector<std::string>{"docker", "exec", "-e", "QOR_TENANT_SCHEMA", "manager-api", "bash", "-c"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(call.env, (Env{{"QOR_TENANT_SCHEMA", "tenant_" + kHostileSlug}}));
  EXPECT_EQ(call.argv[7].find("__import__"), std::string::npos) << call.argv[7];
  auto words = ShellWords(call.argv[7]);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0], "cd:/opt/app");
  EXPECT_EQ(words[5], *base::Embedded("setup/scripts/uuid_server.py"));
  if (!Python::Available()) GTEST_SKIP() << "python3 not installed";
  Python py;
  std::string out;
  auto recs = py.Run(words[5], call.env, &out);
  EXPECT_EQ(out, "0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41\n");
  ASSERT_GE(recs.size(), 1u);
  EXPECT_EQ(recs[0], (nlohmann::json{{"op", "schema_context"}, {"schema", "tenant_" + kHostileSlug}}));
}

TEST_F(Seams, FetchUUIDServerErrors) {
  runner_.On({"docker", "exec"}, Ok("Traceback\nno uuid here 1234\n"));
  auto uuid = FetchUUIDServer(runner_, "acme");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().message(), "uuid_server nao encontrado na saida: Traceback\nno uuid here 1234");

  runner_.On({"docker", "exec"}, Failed(137, "", "killed\n"));
  uuid = FetchUUIDServer(runner_, "acme");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().message(), "obtendo uuid_server: exit status 137\nOutput: killed");
}

// ---- stepTenantSetup --------------------------------------------------------

config::Config TenantConfig(std::string slug) {
  config::Config c;
  c.Tenant = {std::move(slug), "admin", "s3cret"};
  return c;
}

TEST_F(Seams, StepDoesNothingWithoutManagerOrSlug) {
  ASSERT_TRUE(stepTenantSetup(fc_.ctx, TenantConfig("acme"), {"worker", "alert-report"}));
  ASSERT_TRUE(stepTenantSetup(fc_.ctx, TenantConfig(""), {"manager"}));
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_EQ(term_.Out(), "");
}

TEST_F(Seams, StepPrintsEachStepOnSuccess) {
  runner_.On({"docker", "inspect"}, Ok("true|healthy"));
  runner_.On({"docker", "exec"}, Ok());
  ASSERT_TRUE(stepTenantSetup(fc_.ctx, TenantConfig("acme"), {"manager", "worker"}));
  const std::string out = term_.Out();
  EXPECT_EQ(out.rfind("\n--- Configuracao do Tenant no Banco de Dados ---\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("Aguardando container manager-api ficar pronto..."), std::string::npos);
  EXPECT_NE(out.find("Provisionando tenant 'acme' no banco de dados..."), std::string::npos);
  EXPECT_NE(out.find("  \033[32m✓\033[0m Provisionamento idempotente do tenant acme\n"
                     "  \033[32m✓\033[0m Migracao do schema do tenant\n"
                     "  \033[32m✓\033[0m Inicializacao de dados default (Region, License, configs)\n"
                     "  \033[32m✓\033[0m Provisionamento idempotente do usuario admin (admin)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(runner_.calls.size(), 5u);
}

TEST_F(Seams, StepGivesGuidanceWhenTheContainerIsNotReady) {
  runner_.On({"docker", "inspect"}, Failed(1));
  ASSERT_TRUE(stepTenantSetup(fc_.ctx, TenantConfig("acme"), {"manager"}));
  const std::string out = term_.Out();
  EXPECT_NE(out.find("\n  \033[33m⚠\033[0m Container nao ficou pronto a tempo.\n"
                     "  Voce pode executar o setup do tenant manualmente depois com:\n"
                     "    docker exec manager-api bash -c 'cd /opt/app && source venv/bin/activate && python "
                     "manage.py create_tenant --slug acme --name acme --noinput'\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(runner_.calls.size(), 60u);  // inspections only; nothing provisioned
}

TEST_F(Seams, StepGivesGuidanceWhenAStepFails) {
  runner_.On({"docker", "inspect"}, Ok("true|none"));
  runner_.On({"docker", "exec"}, Ok());
  runner_.On(
      {"docker", "exec", "-w", "/opt/app", "manager-api", "/opt/app/venv/bin/python", "manage.py", "migrate_schemas"},
      Failed(1, "", "relation missing"));
  ASSERT_TRUE(stepTenantSetup(fc_.ctx, TenantConfig("acme"), {"manager"}));
  const std::string out = term_.Out();
  EXPECT_NE(out.find("\n  \033[32m✓\033[0m Provisionamento idempotente do tenant acme\n"
                     "  \033[31m✗\033[0m Migracao do schema do tenant\n"
                     "    Output: relation missing\n"
                     "\n  \033[33m⚠\033[0m O setup do tenant falhou. Verifique os logs acima.\n"
                     "  Os servicos estao rodando. Voce pode tentar novamente manualmente:\n"
                     "    docker exec manager-api bash -c 'cd /opt/app && source venv/bin/activate && python "
                     "manage.py create_tenant --slug acme --name acme --noinput'\n"),
            std::string::npos)
      << out;
}

TEST_F(Seams, StepQuotesAHostileSlugInThePrintedCommand) {
  runner_.On({"docker", "inspect"}, Failed(1));
  ASSERT_TRUE(stepTenantSetup(fc_.ctx, TenantConfig("x; rm -rf /"), {"manager"}));
  EXPECT_NE(term_.Out().find("    docker exec manager-api bash -c 'cd /opt/app && source venv/bin/activate && python "
                             "manage.py create_tenant --slug '\\''x; rm -rf /'\\'' --name '\\''x; rm -rf /'\\'' "
                             "--noinput'\n"),
            std::string::npos)
      << term_.Out();
}

// The printed line is pasted into a real bash. A stand-in docker checks the
// exec shape and runs the script it got with bash, where cd and source do
// nothing and python records its arguments: every slug must arrive as one
// word, unchanged, and nothing else may run.
TEST(ManualTenantCommand, PastedIntoBashRunsAsIntended) {
  TempDir dir;
  const std::string bin = dir / "bin";
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::WriteFile(bin + "/docker",
                              "#!/bin/bash\n"
                              "[ \"$#\" = 5 ] && [ \"$1 $2 $3 $4\" = 'exec manager-api bash -c' ] || exit 9\n"
                              "BASH_ENV=\"$OUT/stubs\" exec bash -c \"$5\"\n",
                              0755));
  ASSERT_TRUE(base::WriteFile(dir / "stubs",
                              "cd() { [ \"$1\" = /opt/app ]; }\n"
                              "source() { [ \"$1\" = venv/bin/activate ]; }\n"
                              "python() { printf '%s\\n' \"$@\" > \"$OUT/python.args\"; }\n",
                              0644));
  for (const std::string slug : {"acme", "acme_x-1.b", "x; rm -rf /", "it's", "a'b\"c$d`e\\f", "$(touch $OUT/pwned)",
                                 "' ; touch $OUT/pwned ; '", "two words", "-dash"}) {
    SCOPED_TRACE(slug);
    ::unlink((dir / "python.args").c_str());
    const std::string line = ManualTenantCommand(slug);
    base::Command c = base::Command::Collect({"bash", "-c", line});
    c.env = {{"PATH", bin + ":/usr/bin:/bin"}, {"OUT", dir.path()}};
    auto res = base::RealProcessRunner().Run(c);
    ASSERT_TRUE(res.ok()) << line << "\n" << res.err;
    auto args = base::ReadFile(dir / "python.args");
    ASSERT_TRUE(args) << line;
    EXPECT_EQ(*args, "manage.py\ncreate_tenant\n--slug\n" + slug + "\n--name\n" + slug + "\n--noinput\n") << line;
    EXPECT_FALSE(base::PathExists(dir / "pwned")) << line;
  }
  // A plain slug prints the familiar line.
  EXPECT_EQ(ManualTenantCommand("acme"),
            "docker exec manager-api bash -c 'cd /opt/app && source venv/bin/activate && python manage.py "
            "create_tenant --slug acme --name acme --noinput'");
}

}  // namespace
}  // namespace qor::setup
