#include "setup/tenant.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace qor::setup {

namespace {

constexpr const char* kInspectFormat =
    "{{.State.Running}}|{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}";
constexpr const char* kPasswordVar = "DJANGO_SUPERUSER_PASSWORD";

// Appends the UTF-8 sequence starting at s[i] as a Python escape; returns the
// number of bytes consumed, or 0 when the bytes are not valid UTF-8.
size_t appendUTF8Escape(std::string& out, std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t len = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
      cp > 0x10FFFF) {
    return 0;
  }
  if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
  return len;
}

// The shell line that runs a Django shell script inside the application's
// virtual environment; the script is one quoted word.
std::string djangoShellLine(const std::string& script) {
  return fmt::format("cd {} && source venv/bin/activate && python manage.py shell -c {}", kAppDir,
                     base::ShellQuote(script));
}

std::string tenantScript(const std::string& slug) {
  return fmt::format(
      "from tenants.models import Tenant\n"
      "from django_tenants.utils import get_tenant_domain_model\n"
      "Domain = get_tenant_domain_model()\n"
      "schema = {}\n"
      "slug = {}\n"
      "name = {}\n"
      "description = {}\n"
      "dom = {}\n"
      "t = Tenant.objects.filter(schema_name=schema).first()\n"
      "if t is not None:\n"
      "    print(f\"Tenant {{schema}} ja existia (id={{t.id}}), pulando criacao\")\n"
      "else:\n"
      "    t = Tenant.objects.create(schema_name=schema, slug=slug, name=name, description=description)\n"
      "    print(f\"Tenant {{schema}} criado (id={{t.id}})\")\n"
      "d = Domain.objects.filter(domain=dom).first()\n"
      "if d is not None:\n"
      "    print(f\"Domain {{dom}} ja existia (tenant_id={{d.tenant_id}}), pulando criacao\")\n"
      "else:\n"
      "    Domain.objects.create(domain=dom, tenant=t, is_primary=True)\n"
      "    print(f\"Domain {{dom}} criado\")\n",
      PyQuote(TenantSchema(slug)), PyQuote(slug), PyQuote(slug), PyQuote("Tenant " + slug),
      PyQuote(TenantDomain(slug)));
}

std::string adminScript(const std::string& slug, const std::string& user) {
  return fmt::format(
      "import os\n"
      "from django.contrib.auth import get_user_model\n"
      "from django_tenants.utils import schema_context\n"
      "User = get_user_model()\n"
      "schema = {}\n"
      "username = {}\n"
      "email = {}\n"
      "password = os.environ[{}]\n"
      "with schema_context(schema):\n"
      "    u = User.objects.filter(username=username).first()\n"
      "    if u is not None:\n"
      "        u.set_password(password)\n"
      "        u.is_superuser = True\n"
      "        u.is_staff = True\n"
      "        u.is_active = True\n"
      "        u.email = email\n"
      "        u.save()\n"
      "        print(f\"Superuser {{username}} ja existia (id={{u.id}}), senha resetada\")\n"
      "    else:\n"
      "        u = User.objects.create_superuser(username=username, email=email, password=password)\n"
      "        print(f\"Superuser {{username}} criado (id={{u.id}})\")\n",
      PyQuote(TenantSchema(slug)), PyQuote(user), PyQuote(kAdminEmail), PyQuote(kPasswordVar));
}

constexpr const char* kInitAllScript =
    "from tenants.models import Tenant\n"
    "from tenants.utils import initialize_tenant_defaults\n"
    "for t in Tenant.objects.filter(is_active=True).exclude(schema_name=\"public\"):\n"
    "    try:\n"
    "        initialize_tenant_defaults(t.schema_name)\n"
    "        print(f\"OK: {t.schema_name}\")\n"
    "    except Exception as e:\n"
    "        print(f\"FAIL: {t.schema_name}: {e}\")\n";

std::string uuidScript(const std::string& slug) {
  return fmt::format(
      "from django_tenants.utils import schema_context\n"
      "from core.models import UUIDServer\n"
      "with schema_context({}):\n"
      "    u = UUIDServer.objects.first()\n"
      "    if u is None:\n"
      "        u = UUIDServer.objects.create()\n"
      "    print(str(u.uuid))\n",
      PyQuote(TenantSchema(slug)));
}

bool looksLikeUUID(const std::string& line) {
  return line.size() == 36 && std::count(line.begin(), line.end(), '-') == 4;
}

}  // namespace

std::string TenantSchema(const std::string& slug) { return "tenant_" + slug; }
std::string TenantDomain(const std::string& slug) { return slug + kTenantDomainSuffix; }

std::string PyQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (size_t n = appendUTF8Escape(out, s, i); n > 0) {
      i += n;
      continue;
    } else {
      // A byte that is not UTF-8 becomes the surrogate Python itself would
      // give it when decoding a command line.
      out += fmt::format("\\udc{:02x}", c);
    }
    ++i;
  }
  out += '"';
  return out;
}

Status WaitForContainer(base::ProcessRunner& runner, base::Clock& clock, const std::string& name,
                        std::chrono::milliseconds limit) {
  const auto deadline = clock.Now() + limit;
  while (clock.Now() < deadline) {
    auto res = runner.Run(base::Command::Collect({"docker", "inspect", "--format", kInspectFormat, name}));
    if (res.ok()) {
      std::string text = base::TrimSpace(res.out);
      std::string running = text;
      std::string health = "none";
      if (auto bar = text.find('|'); bar != std::string::npos) {
        running = text.substr(0, bar);
        health = text.substr(bar + 1);
      }
      if (running == "true" && (health == "healthy" || health == "none")) return {};
    }
    clock.Sleep(kPollInterval);
  }
  return Fail(Errorf("container {} nao ficou pronto em {}", name, base::FormatDuration(limit)));
}

Status RunTenantSetup(base::ProcessRunner& runner, const std::string& slug, const std::string& admin_user,
                      const std::string& admin_password, std::vector<TenantSetupResult>& results) {
  struct StepDef {
    std::string text;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<StepDef> steps = {
      {"Provisionamento idempotente do tenant " + slug, {"manage.py", "shell", "-c", tenantScript(slug)}, {}},
      {"Migracao do schema do tenant", {"manage.py", "migrate_schemas", "--tenant", "--verbosity=1"}, {}},
      {"Inicializacao de dados default (Region, License, configs)",
       {"manage.py", "initialize_tenant", "--schema", TenantSchema(slug)},
       {}},
      {"Provisionamento idempotente do usuario admin (" + admin_user + ")",
       {"manage.py", "shell", "-c", adminScript(slug, admin_user)},
       {{kPasswordVar, admin_password}}},
  };

  results.clear();
  for (const StepDef& step : steps) {
    std::vector<std::string> argv = {"docker", "exec"};
    // Only the variable's name goes on the command line; docker copies the
    // value from its own environment into the container.
    for (const auto& [name, value] : step.env) {
      argv.push_back("-e");
      argv.push_back(name);
    }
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
      Error err = *r.Error;
      results.push_back(std::move(r));
      log::Warn("passo do setup do tenant falhou", {{"step", step.text}, {"error", err}});
      return Fail(err);
    }
    r.Success = true;
    results.push_back(std::move(r));
  }
  log::Info("tenant provisionado", {{"tenant", slug}});
  return {};
}

Status InitializeAllTenants(base::ProcessRunner& runner) {
  auto res = runner.Run(
      base::Command::Combined({"docker", "exec", kAPIContainer, "bash", "-c", djangoShellLine(kInitAllScript)}));
  if (!res.ok()) {
    return Fail(Error(fmt::format("inicializando tenants: {}\nOutput: {}", res.error->message(), base::TrimSpace(res.out)),
                      *res.error));
  }
  return {};
}

Result<std::string> FetchUUIDServer(base::ProcessRunner& runner, const std::string& slug) {
  auto res = runner.Run(
      base::Command::Combined({"docker", "exec", kAPIContainer, "bash", "-c", djangoShellLine(uuidScript(slug))}));
  std::string output = base::TrimSpace(res.out);
  if (!res.ok()) {
    return Fail(Error(fmt::format("obtendo uuid_server: {}\nOutput: {}", res.error->message(), output), *res.error));
  }
  for (const std::string& line : base::Split(output, '\n')) {
    std::string l = base::TrimSpace(line);
    if (looksLikeUUID(l)) return l;
  }
  return Fail(Errorf("uuid_server nao encontrado na saida: {}", output));
}

}  // namespace qor::setup
