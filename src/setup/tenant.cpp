/*
 * Provisions tenants by assembling docker command lines and handing them to a process runner, then
 * turning exit status and captured output into a Status or Result. Values for the Python scripts
 * travel twice: their names in the arguments built by dockerExec, their contents in the
 * environment of the docker process, so both must come from the same Env. Nothing is remembered
 * between calls. `docker exec` needs a running container, so the wait for readiness belongs before
 * the provisioning calls.
 */
#include "setup/tenant.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/embedded.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace qor::setup {

namespace {

// The `if` covers containers without a health check, whose Health is nil. The output is two fields
// split by a bar, such as "true|healthy" or "true|none".
constexpr const char* kInspectFormat =
    "{{.State.Running}}|{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}";

constexpr const char* kPasswordVar = "DJANGO_SUPERUSER_PASSWORD";
constexpr const char* kScriptDir = "setup/scripts/";

using Env = std::vector<std::pair<std::string, std::string>>;

// The Python scripts are constant text carried in the binary; every value
// they work on reaches them through the environment.
Result<std::string> script(const std::string& name) {
  auto text = base::Embedded(kScriptDir + name);
  if (!text) return Fail(Errorf("script {} nao encontrado no binario", name));
  return std::string(*text);
}

// A value that cannot travel in an environment variable: the kernel would
// cut it at the first NUL byte and the script would see another value.
Status checkEnv(const Env& env) {
  for (const auto& [name, value] : env) {
    // The message names the variable and leaves out its value, which may be the administrator's
    // password.
    if (value.find('\0') != std::string::npos) return Fail(Errorf("{} contem um caractere nulo", name));
  }
  return {};
}

// docker exec with the variables' names only: docker copies each value from
// its own environment into the container, so no value shows on the host's
// process list.
std::vector<std::string> dockerExec(const Env& env) {
  // The result is unfinished: the caller appends further options, then the container, then the
  // command. It must also set the same Env on the Command, or docker finds no value for the names
  // listed here.
  std::vector<std::string> argv = {"docker", "exec"};
  for (const auto& [name, value] : env) {
    argv.push_back("-e");
    argv.push_back(name);
  }
  return argv;
}

// The shell line that runs a Django shell script inside the application's
// virtual environment; the script is one quoted word.
std::string djangoShellLine(const std::string& text) {
  // `source` is why callers run this line through bash. The `&&` chain keeps the script from
  // running under another Python when the directory or the virtual environment is absent.
  return fmt::format("cd {} && source venv/bin/activate && python manage.py shell -c {}", kAppDir,
                     base::ShellQuote(text));
}

bool looksLikeUUID(const std::string& line) {
  // Goes by length and hyphen count alone: 32 digits and four hyphens make 36 characters.
  return line.size() == 36 && std::count(line.begin(), line.end(), '-') == 4;
}

}  // namespace

std::string ManualTenantCommand(const std::string& slug) {
  const std::string word = base::ShellWord(slug);
  const std::string script =
      fmt::format("cd {} && source venv/bin/activate && python manage.py create_tenant --slug {} --name {} --noinput",
                  kAppDir, word, word);
  // The outer quoting comes last because it has to wrap whatever quotes the slug received for the
  // inner shell.
  return fmt::format("docker exec {} bash -c {}", kAPIContainer, base::ShellQuote(script));
}

std::string TenantSchema(const std::string& slug) { return "tenant_" + slug; }
Status WaitForContainer(base::ProcessRunner& runner, base::Clock& clock, const std::string& name,
                        std::chrono::milliseconds limit) {
  const auto deadline = clock.Now() + limit;
  // The deadline is tested before each probe, so a zero limit fails without inspecting anything.
  // With quick probes and a limit of 10 s, they fall at about 0, 3, 6 and 9 s, and the loop ends
  // at 12 s.
  while (clock.Now() < deadline) {
    auto res = runner.Run(base::Command::Collect({"docker", "inspect", "--format", kInspectFormat, name}));
    // A failed inspect, as for a container not created yet, counts as not ready and is tried again
    // until the deadline.
    if (res.ok()) {
      std::string text = base::TrimSpace(res.out);
      std::string running = text;
      std::string health = "none";
      if (auto bar = text.find('|'); bar != std::string::npos) {
        running = text.substr(0, bar);
        health = text.substr(bar + 1);
      }
      // "true|starting" and "true|unhealthy" both keep the loop polling, since a container may
      // still turn healthy.
      if (running == "true" && (health == "healthy" || health == "none")) return {};
    }
    clock.Sleep(kPollInterval);
    // Checked once per round, so an interrupt ends the wait early instead of holding the operator
    // until the limit.
    if (auto st = base::InterruptGuard::Check(); !st) return st;
  }
  return Fail(Errorf("container {} nao ficou pronto em {}", name, base::FormatDuration(limit)));
}

Status RunTenantSetup(base::ProcessRunner& runner, log::Logger& logger, const std::string& slug,
                      const std::string& admin_user, const std::string& admin_password,
                      std::vector<TenantSetupResult>& results) {
  results.clear();
  // Both scripts are loaded before any step runs, so a missing admin.py cannot stop the work
  // halfway with the tenant already created.
  auto tenant_py = script("tenant.py");
  if (!tenant_py) return Fail(tenant_py.error());
  auto admin_py = script("admin.py");
  if (!admin_py) return Fail(admin_py.error());

  struct StepDef {
    std::string text;
    std::vector<std::string> args;
    Env env;
  };
  // The order matters: the tenant comes first, then the migration of its schema, and only then the
  // default data and the administrator. The password appears in the last step's environment alone,
  // so the other processes do not receive it.
  const std::vector<StepDef> steps = {
      {"Provisionamento idempotente do tenant " + slug,
       {"manage.py", "shell", "-c", *tenant_py},
       {{"QOR_TENANT_SCHEMA", TenantSchema(slug)},
        {"QOR_TENANT_SLUG", slug},
        {"QOR_TENANT_DOMAIN", TenantDomain(slug)}}},
      {"Migracao do schema do tenant", {"manage.py", "migrate_schemas", "--tenant", "--verbosity=1"}, {}},
      {"Inicializacao de dados default (Region, License, configs)",
       {"manage.py", "initialize_tenant", "--schema", TenantSchema(slug)},
       {}},
      {"Provisionamento idempotente do usuario admin (" + admin_user + ")",
       {"manage.py", "shell", "-c", *admin_py},
       {{"QOR_TENANT_SCHEMA", TenantSchema(slug)},
        {"QOR_ADMIN_USERNAME", admin_user},
        {"QOR_ADMIN_EMAIL", kAdminEmail},
        {kPasswordVar, admin_password}}},
  };
  // Every step is checked before the first one runs: a NUL byte in the password, used only by the
  // fourth step, stops the setup with no change made and `results` empty.
  for (const StepDef& step : steps) {
    if (auto st = checkEnv(step.env); !st) return Fail(Wrapf(st.error(), "{}: ", step.text));
  }

  for (const StepDef& step : steps) {
    std::vector<std::string> argv = dockerExec(step.env);
    // `-w` is an option of `docker exec` and must precede the container name. Python is called by
    // its full path without a shell, so the script text is one argument and needs no quoting.
    argv.insert(argv.end(), {"-w", kAppDir, kAPIContainer, kAppPython});
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    base::Command cmd = base::Command::Combined(std::move(argv));
    cmd.env = step.env;

    auto res = runner.Run(cmd);
    TenantSetupResult r;
    r.Step = step.text;
    r.Output = base::TrimSpace(res.out);
    if (!res.ok()) {
      r.Error = Error(fmt::format("{}: {}\nOutput: {}", step.text, res.error->message(), r.Output), *res.error);
      // Copied before `r` is moved into `results`, because the log and the return value still need
      // the error afterwards.
      Error err = *r.Error;
      results.push_back(std::move(r));
      logger.Warn("passo do setup do tenant falhou", {{"step", step.text}, {"error", err}});
      return Fail(err);
    }
    r.Success = true;
    results.push_back(std::move(r));
  }
  logger.Info("tenant provisionado", {{"tenant", slug}});
  return {};
}

Status InitializeAllTenants(base::ProcessRunner& runner) {
  auto text = script("init_all_tenants.py");
  if (!text) return Fail(text.error());
  auto res =
      runner.Run(base::Command::Combined({"docker", "exec", kAPIContainer, "bash", "-c", djangoShellLine(*text)}));
  if (!res.ok()) {
    return Fail(
        Error(fmt::format("inicializando tenants: {}\nOutput: {}", res.error->message(), base::TrimSpace(res.out)),
              *res.error));
  }
  return {};
}

Result<std::string> FetchUUIDServer(base::ProcessRunner& runner, const std::string& slug) {
  auto text = script("uuid_server.py");
  if (!text) return Fail(text.error());
  const Env env = {{"QOR_TENANT_SCHEMA", TenantSchema(slug)}};
  if (auto st = checkEnv(env); !st) return Fail(Wrapf(st.error(), "obtendo uuid_server: "));
  std::vector<std::string> argv = dockerExec(env);
  argv.insert(argv.end(), {kAPIContainer, "bash", "-c", djangoShellLine(*text)});
  base::Command cmd = base::Command::Combined(std::move(argv));
  cmd.env = env;
  auto res = runner.Run(cmd);
  std::string output = base::TrimSpace(res.out);
  if (!res.ok()) {
    return Fail(Error(fmt::format("obtendo uuid_server: {}\nOutput: {}", res.error->message(), output), *res.error));
  }
  // The output is combined, so warnings may surround the UUID. Each line is trimmed and the first
  // one of the right shape wins.
  for (const std::string& line : base::Split(output, '\n')) {
    std::string l = base::TrimSpace(line);
    if (looksLikeUUID(l)) return l;
  }
  return Fail(Errorf("uuid_server nao encontrado na saida: {}", output));
}

}  // namespace qor::setup
