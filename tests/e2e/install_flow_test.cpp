// `install` end to end: the real binary in the private mount namespace, fake
// docker and systemctl on PATH, the wizard answered through piped lines.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "host_fixture.hpp"

namespace qor::testing {
namespace {

// Everything is running and healthy; `compose pull` of the project named in
// $FAKE_PULL_DENY is refused as the registry refuses unknown images, and its
// resolved file carries a build directive; `docker exec` fails when its
// arguments contain $FAKE_EXEC_FAIL. With $FAKE_UP_MEET (a directory), the
// `up` of the worker and of the alert-report each waits a bounded while for
// the other's and notes there when it saw it in flight.
constexpr const char* kDocker = R"SH(
case "$1" in
  inspect) echo "true|healthy"; exit 0 ;;
  exec)
    if [[ -n "${FAKE_EXEC_FAIL:-}" && "$*" == *"$FAKE_EXEC_FAIL"* ]]; then echo "django.db.utils.ProgrammingError: boom"; exit 1; fi
    if [[ "$*" == *UUIDServer* ]]; then echo "Warning: settings"; echo "  0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41  "; fi
    exit 0 ;;
  compose)
    case "$6" in
      ps) )SH" QOR_PS_EVERY_SERVICE_RUNNING R"SH(; exit 0 ;;
      config)
        if [[ "${7:-}" == --services ]]; then echo svc; exit 0; fi
        cat "$3"; printf 'services:\n  svc:\n    build:\n      context: .\n'; exit 0 ;;
      pull)
        if [[ "$5" == "${FAKE_PULL_DENY:-none}" ]]; then
          echo "pull access denied for registry.qorvane.io/x, repository does not exist" >&2; exit 1
        fi
        exit 0 ;;
      up)
        if [[ -n "${FAKE_UP_MEET:-}" && ( "$5" == qor-worker || "$5" == qor-alert-report ) ]]; then
          other=qor-worker; [[ "$5" == qor-worker ]] && other=qor-alert-report
          : > "$FAKE_UP_MEET/$5"
          for ((i = 0; i < 100; i++)); do
            if [[ -e "$FAKE_UP_MEET/$other" ]]; then echo "$5" >> "$FAKE_UP_MEET/met"; break; fi
            sleep 0.1
          done
        fi
        exit 0 ;;
    esac
    exit 0 ;;
esac
exit 0
)SH";

std::string Lines(std::initializer_list<const char*> answers) {
  std::string out;
  for (const char* a : answers) out += std::string(a) + "\n";
  return out;
}

// Answers of the per-stack manager flow on a fresh host: image tag and
// VulnDB URL (defaults), tenant slug, admin user (default), no manual
// password, the manager URL, threads and ports (defaults), local database,
// Redis and MinIO, confirmation.
const std::string kManagerAnswers =
    Lines({"", "", "acme", "", "", "https://172.17.0.1:443", "", "", "", "", "", "", "y"});

// The full flow: the same first answers, then worker URL and threads,
// local worker database and Redis, alert-report threads and Redis, confirm.
const std::string kFullAnswers =
    Lines({"", "", "acme", "", "", "https://172.17.0.1:443", "", "", "", "", "", "", "", "", "", "", "", "", "", "y"});

class Install : public InstallSandboxTest {
 protected:
  Install() : InstallSandboxTest(kDocker) {}

  RunResult Run(const std::vector<std::string>& args, const std::string& input,
                const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {"--skip-prereqs", "install", "--skip-checks"};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb_.Run(argv, input, env);
  }

  unsigned Mode(const std::string& abs) {
    struct stat st {};
    EXPECT_EQ(::lstat(sb_.HostPath(abs).c_str(), &st), 0) << abs;
    return st.st_mode & 07777;
  }

  // The docker calls with the compose file and project shortened to the stack.
  std::vector<std::string> DockerFlow() {
    std::vector<std::string> out;
    for (auto line : sb_.Calls("docker")) {
      const std::string pre = "docker compose -f /opt/qor/etc/docker-compose-";
      if (line.rfind(pre, 0) == 0) {
        auto dot = line.find(".yml -p qor-");
        auto stack = line.substr(pre.size(), dot - pre.size());
        auto rest = line.substr(line.find(' ', dot + 12));
        line = "compose " + stack + rest;
        if (line.find(" ps --") != std::string::npos) line = "compose " + stack + " ps";
      } else if (line.rfind("docker exec", 0) == 0) {
        // Scripts are long; the command's shape is what counts here.
        auto cut = line.find(" -c ");
        if (cut != std::string::npos) line = line.substr(0, cut + 3);
        line = line.substr(7);
      } else {
        line = line.substr(7, line.find(' ', 7) - 7);
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(Install, FullPlatformOnAFreshHost) {
  const std::string meet = sb_.dir() + "/up-meet";
  ASSERT_TRUE(base::MkdirAll(meet, 0755));
  auto r = Run({"full"}, kFullAnswers, {{"FAKE_PULL_DENY", "qor-alert-report"}, {"FAKE_UP_MEET", meet}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The worker and the alert-report were brought up at the same time: each
  // saw the other's `up` in flight.
  auto met = base::SplitLines(base::ReadFile(meet + "/met").value_or(""));
  std::sort(met.begin(), met.end());
  EXPECT_EQ(met, (std::vector<std::string>{"qor-alert-report", "qor-worker"}));

  // Configuration, with the server UUID read back after the manager started.
  EXPECT_EQ(Mode("/opt/qor/etc/qor.yml"), 0600u);
  const std::string cfg = sb_.ReadHostFile("/opt/qor/etc/qor.yml");
  EXPECT_TRUE(Has(cfg, "slug: acme")) << cfg;
  EXPECT_TRUE(Has(cfg, std::string("console_uuid_server: \"") + kServerUUID + "\"") ||
              Has(cfg, std::string("console_uuid_server: ") + kServerUUID + "\n"))
      << cfg;

  // .env files: 0600 in 0700 directories; the worker's written again with
  // the UUID, so that it agrees with the configuration (and apply).
  for (const char* key : {"manager", "worker-agent", "alert-report"}) {
    const std::string dir = std::string("/etc/zolt/") + key;
    EXPECT_EQ(Mode(dir), 0700u) << dir;
    EXPECT_EQ(Mode(dir + "/config"), 0700u) << dir;
    EXPECT_EQ(Mode(dir + "/config/.env"), 0600u) << dir;
  }
  EXPECT_EQ(Mode("/etc/zolt"), 0755u);
  EXPECT_FALSE(sb_.HostExists("/etc/zolt/database"));
  const std::string menv = sb_.ReadHostFile("/etc/zolt/manager/config/.env");
  EXPECT_EQ(menv.rfind("# Configuracao gerada pelo qorctl\n# Servico: Manager\n", 0), 0u) << menv;
  EXPECT_TRUE(Has(menv, "\nTENANT_SLUG=acme\nTENANT_ADMIN_USER=admin\n")) << menv;
  EXPECT_TRUE(Has(sb_.ReadHostFile("/etc/zolt/worker-agent/config/.env"),
                  std::string("\nCONSOLE_UUID_SERVER=") + kServerUUID + "\n"));

  // Compose files, the worker's carrying the UUID; balancer files; units.
  for (const char* stack : {"manager", "worker", "alert-report"}) {
    EXPECT_EQ(Mode(std::string("/opt/qor/etc/docker-compose-") + stack + ".yml"), 0640u) << stack;
    EXPECT_EQ(Mode(std::string("/etc/systemd/system/qor-") + stack + ".service"), 0644u) << stack;
  }
  EXPECT_TRUE(Has(sb_.ReadHostFile("/opt/qor/etc/docker-compose-worker.yml"), kServerUUID));
  EXPECT_TRUE(sb_.HostExists("/opt/qor/etc/traefik/traefik.yml"));
  EXPECT_TRUE(sb_.HostExists("/opt/qor/etc/traefik/config/dynamic.yml"));

  // The management runner.
  EXPECT_EQ(Mode("/opt/qor/scripts/management-runner.sh"), 0755u);
  EXPECT_EQ(Mode("/opt/qor/var/management-queue"), 0770u);
  struct stat q {};
  ASSERT_EQ(::stat(sb_.HostPath("/opt/qor/var/management-queue").c_str(), &q), 0);
  EXPECT_EQ(q.st_uid, 1000u);
  EXPECT_EQ(q.st_gid, 1000u);
  EXPECT_EQ(Mode("/etc/systemd/system/qor-management-runner.service"), 0644u);
  EXPECT_EQ(Mode("/etc/systemd/system/qor-management-runner.timer"), 0644u);
  const auto systemctl = sb_.Calls("systemctl");
  ASSERT_FALSE(systemctl.empty());
  EXPECT_EQ(systemctl.back(), "systemctl enable --now qor-management-runner.timer");

  // The order of what was asked of docker: whether the engine holds the
  // stack's images (it does not) and pulls (the refused stack built),
  // then the manager started and waited on, the tenant provisioned, then
  // the worker and the alert-report started together (the refused stack
  // without pulling) and waited on in catalogue order.
  auto flow = DockerFlow();
  ASSERT_GE(flow.size(), 4u);
  std::sort(flow.end() - 4, flow.end() - 2);
  EXPECT_EQ(flow, (std::vector<std::string>{
                      "image",
                      "compose manager pull",
                      "image",
                      "compose worker pull",
                      "image",
                      "compose alert-report pull",
                      "compose alert-report pull --quiet",
                      "compose alert-report config --services",
                      "compose alert-report config",
                      "compose alert-report build",
                      "compose manager up -d --remove-orphans",
                      "compose manager ps",
                      "exec manager-api bash -c",
                      "inspect",
                      "exec -e QOR_TENANT_SCHEMA -e QOR_TENANT_SLUG -e QOR_TENANT_DOMAIN -w /opt/app "
                      "manager-api /opt/app/venv/bin/python manage.py shell -c",
                      "exec -w /opt/app manager-api /opt/app/venv/bin/python manage.py migrate_schemas "
                      "--tenant --verbosity=1",
                      "exec -w /opt/app manager-api /opt/app/venv/bin/python manage.py initialize_tenant "
                      "--schema tenant_acme",
                      "exec -e QOR_TENANT_SCHEMA -e QOR_ADMIN_USERNAME -e QOR_ADMIN_EMAIL "
                      "-e DJANGO_SUPERUSER_PASSWORD -w /opt/app manager-api /opt/app/venv/bin/python "
                      "manage.py shell -c",
                      "exec -e QOR_TENANT_SCHEMA manager-api bash -c",
                      "compose alert-report up -d --remove-orphans --pull never",
                      "compose worker up -d --remove-orphans",
                      "compose worker ps",
                      "compose alert-report ps",
                  }));
  // The administrator password never appears on a command line.
  const std::string password = [&] {
    auto pos = cfg.find("admin_password: ");
    return pos == std::string::npos ? std::string()
                                    : base::TrimSpace(cfg.substr(pos + 16, cfg.find('\n', pos) - pos - 16));
  }();
  ASSERT_GE(password.size(), 8u);
  for (const auto& call : sb_.Calls()) EXPECT_FALSE(Has(call, password)) << call;

  // What the operator read.
  for (const char* want : {
           "\033[31m✗\033[0m Pull falhou para alert-report — imagem nao encontrada no registry\n"
           "  Construindo imagens localmente para alert-report (isso pode demorar)...\n\n",
           "\033[32m✓\033[0m Imagens baixadas com sucesso\n",
           "  \033[32m✓\033[0m Provisionamento idempotente do usuario admin (admin)\n",
           "  UUID Server: 0b7c5f7e-2a6b-4c53-9d2e-7a3f1c9e8b41\n",
           "║         Instalacao concluida com sucesso!        ║\n",
           "  \033[32m✓\033[0m Worker Agent  →  /etc/zolt/worker-agent/config/.env\n",
           "Tenant: \033[34macme\033[0m\n",
           "  \033[33m⚠\033[0m Worker registrado com status 'Pendente'.\n",
           "    https://acme.qor.localhost/console → Configuracoes → Workers\n",
           // Not a terminal: the password is not written, only where to read it.
           "  Endereco: https://acme.qor.localhost/console\n"
           "  Usuario:  admin\n"
           "  Senha:    qorctl config get tenant.admin_password --show-secret\n",
       }) {
    EXPECT_TRUE(Has(r.out, want)) << want;
  }
  EXPECT_FALSE(Has(r.out, password)) << "a password on an output that is not a terminal";
  EXPECT_FALSE(Has(r.out, "172.17.0.1:443/console")) << "the containers' URL offered to the browser";
}

// Re-running the full install over an installed platform and pressing
// Enter at every question (a yes only for the summary) keeps every secret
// existing data depends on, and indeed the whole configuration.
TEST_F(Install, FullReRunAnsweredWithEnterChangesNoSecret) {
  auto first = Run({"full"}, kFullAnswers);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto before = config::Load(sb_.HostPath("/opt/qor/etc/qor.yml"));
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_FALSE(before->Crypt.Key.empty());
  std::map<std::string, std::string> envs;
  for (const char* key : {"manager", "worker-agent", "alert-report"}) {
    envs[key] = sb_.ReadHostFile(std::string("/etc/zolt/") + key + "/config/.env");
  }

  // Three existing .env files (1: rewrite; Enter would keep them), then 21
  // wizard questions.
  std::string input = "1\n1\n1\n";
  for (int i = 0; i < 21; ++i) input += "\n";
  input += "s\n";
  auto again = Run({"full"}, input);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.out, "Chave de criptografia existente mantida.")) << again.out;

  auto after = config::Load(sb_.HostPath("/opt/qor/etc/qor.yml"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Crypt.Key, before->Crypt.Key);
  EXPECT_EQ(after->Tenant.AdminPassword, before->Tenant.AdminPassword);
  for (const auto& e : config::kServiceCatalogue) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ((after->Services.*e.field).Password, (before->Services.*e.field).Password);
    EXPECT_EQ((after->Services.*e.field).SecretKey, (before->Services.*e.field).SecretKey);
    EXPECT_EQ((after->Services.*e.field).AccessKey, (before->Services.*e.field).AccessKey);
    EXPECT_EQ((after->Services.*e.field).Mode, (before->Services.*e.field).Mode);
  }
  EXPECT_EQ(*after, *before);
  // The .env files carry the same secrets (the worker's also gains the
  // server UUID read after the first start).
  auto secrets = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(text, '\n')) {
      const std::string name = line.substr(0, line.find('='));
      if (Has(name, "PASSWORD") || Has(name, "SECRET") || Has(name, "KEY")) out.push_back(line);
    }
    return out;
  };
  for (const auto& [key, text] : envs) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(secrets(text).empty());
    EXPECT_EQ(secrets(sb_.ReadHostFile("/etc/zolt/" + key + "/config/.env")), secrets(text));
  }
}

TEST_F(Install, ManagerAloneTakesTheGeneralPath) {
  auto r = Run({"manager"}, kManagerAnswers);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto flow = DockerFlow();
  // One start, one health wait (up at the first look), no default-data
  // initialisation, no UUID.
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "compose manager up -d --remove-orphans"), 1);
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "compose manager ps"), 1);
  for (const auto& f : flow) {
    EXPECT_NE(f, "exec manager-api bash -c") << f;
    EXPECT_NE(f, "exec -e QOR_TENANT_SCHEMA manager-api bash -c") << f;
  }
  EXPECT_TRUE(Has(r.out, "\033[32m✓\033[0m Iniciando stack manager...\n"));
  EXPECT_TRUE(Has(r.out, "  \033[32m✓\033[0m Migracao do schema do tenant\n"));
  EXPECT_FALSE(Has(r.out, "Pendente"));
  EXPECT_TRUE(sb_.HostExists("/opt/qor/scripts/management-runner.sh"));
  EXPECT_FALSE(Has(sb_.ReadHostFile("/opt/qor/etc/qor.yml"), kServerUUID));

  // A later object-storage install loads that configuration: the tenant
  // lines are printed, and neither the runner nor the tenant is touched.
  sb_.ClearCalls();
  r = Run({"minio"}, Lines({"", "", "y"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\033[34mComponente selecionado:\033[0m S3 Storage\n"));
  EXPECT_TRUE(Has(r.out, "Tenant: \033[34macme\033[0m\n"));
  for (const auto& call : sb_.Calls()) {
    EXPECT_FALSE(Has(call, "management-runner")) << call;
    EXPECT_FALSE(Has(call, "docker exec")) << call;
  }
  EXPECT_EQ(DockerFlow(), (std::vector<std::string>{"image", "compose s3 pull", "compose s3 up -d --remove-orphans",
                                                    "compose s3 ps"}));
  EXPECT_EQ(Mode("/etc/zolt/s3/config/.env"), 0600u);
}

TEST_F(Install, FailedTenantStepPrintsGuidanceAndGoesOn) {
  auto r = Run({"manager"}, kManagerAnswers, {{"FAKE_EXEC_FAIL", "migrate_schemas"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out,
                  "  \033[32m✓\033[0m Provisionamento idempotente do tenant acme\n"
                  "  \033[31m✗\033[0m Migracao do schema do tenant\n"
                  "    Output: django.db.utils.ProgrammingError: boom\n"
                  "\n  \033[33m⚠\033[0m O setup do tenant falhou. Verifique os logs acima.\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Instalacao concluida com sucesso!"));
}

TEST_F(Install, FullWithOneServiceKeptTakesTheGeneralPath) {
  sb_.WriteHostFile("/etc/zolt/alert-report/config/.env", "KEEP=1\n", 0600);
  // Keep the alert-report file; then the manager and worker flows, each with
  // its own confirmation (the worker flow asks the image questions again).
  const std::string input = Lines({"3"}) + kManagerAnswers + Lines({"", "", "", "", "", "", "", "y"});
  auto r = Run({"full"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "  → Alert Report mantido sem alteracoes. Pulando.\n"));
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/alert-report/config/.env"), "KEEP=1\n");
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/docker-compose-alert-report.yml"));
  const auto flow = DockerFlow();
  EXPECT_NE(std::find(flow.begin(), flow.end(), "compose manager up -d --remove-orphans"), flow.end());
  EXPECT_NE(std::find(flow.begin(), flow.end(), "compose worker up -d --remove-orphans"), flow.end());
  // Each started stack is waited for once, by the rule of the full install.
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "compose manager ps"), 1);
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "compose worker ps"), 1);
  for (const auto& f : flow) EXPECT_FALSE(Has(f, "alert-report")) << f;
  EXPECT_FALSE(Has(r.out, "UUID Server"));
  EXPECT_FALSE(Has(r.out, "Pendente"));
}

TEST_F(Install, KeepingEveryEnvFileEndsAtOnce) {
  for (const char* key : {"manager", "worker-agent", "alert-report"}) {
    sb_.WriteHostFile(std::string("/etc/zolt/") + key + "/config/.env", "KEEP=1\n", 0600);
  }
  auto r = Run({"full"}, Lines({"3", "3", "3"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\n\033[33mNenhum servico para configurar. Instalacao encerrada.\033[0m\n"));
  EXPECT_FALSE(Has(r.out, "Wizard"));
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml"));
  EXPECT_TRUE(sb_.Calls("docker").empty());
}

TEST_F(Install, UnknownComponentWordIsRefused) {
  auto r = Run({"Manager"}, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err,
                  "Erro: componente desconhecido: 'Manager'\n"
                  "Componentes disponiveis: full, manager, worker-agent, alert-report, database, s3\n"))
      << r.err;
  EXPECT_FALSE(sb_.HostExists("/etc/zolt/manager"));
}

// Declined answers are not the configuration: only a private draft of them
// stays, for the next run.
TEST_F(Install, CancelledWizardSavesOnlyADraft) {
  auto r = Run({"db"}, Lines({"", "", "n"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err,
                  "Erro: configuracao cancelada pelo usuario; respostas guardadas em /opt/qor/etc/qor.yml.draft "
                  "(oferecidas na proxima execucao de qorctl install)\n"))
      << r.err;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml"));
  EXPECT_TRUE(sb_.HostExists("/opt/qor/etc/qor.yml.draft"));
  EXPECT_FALSE(sb_.HostExists("/etc/zolt/database/config/.env"));
  EXPECT_TRUE(sb_.Calls("docker").empty());
}

// A link planted at the draft's name: the declined answers (secrets among
// them) never reach the file it points to, whose mode stays too; the draft
// replaces the link, private, and a link there is never offered back.
TEST_F(Install, ADraftNeverGoesThroughALink) {
  sb_.WriteHostFile("/opt/qor/victim", "mine\n", 0644);
  base::MkdirAll(sb_.HostPath("/opt/qor/etc"), 0750);
  ASSERT_EQ(::symlink("/opt/qor/victim", sb_.HostPath("/opt/qor/etc/qor.yml.draft").c_str()), 0);
  auto r = Run({"db"}, Lines({"", "", "n"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "respostas guardadas em /opt/qor/etc/qor.yml.draft")) << r.err;
  EXPECT_EQ(sb_.ReadHostFile("/opt/qor/victim"), "mine\n");
  EXPECT_EQ(Mode("/opt/qor/victim"), 0644u);
  struct stat st {};
  ASSERT_EQ(::lstat(sb_.HostPath("/opt/qor/etc/qor.yml.draft").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Has(sb_.ReadHostFile("/opt/qor/etc/qor.yml.draft"), "# qorctl: rascunho de instalacao"));

  // Answers put elsewhere and linked to from the name are not offered.
  const std::string answers = sb_.ReadHostFile("/opt/qor/etc/qor.yml.draft");
  ASSERT_EQ(::rename(sb_.HostPath("/opt/qor/etc/qor.yml.draft").c_str(), sb_.HostPath("/opt/qor/answers").c_str()), 0);
  ASSERT_EQ(::symlink("/opt/qor/answers", sb_.HostPath("/opt/qor/etc/qor.yml.draft").c_str()), 0);
  r = Run({"db"}, Lines({"", "", "n"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(Has(r.out, "Ha respostas guardadas")) << r.out;
  EXPECT_EQ(sb_.ReadHostFile("/opt/qor/answers"), answers);
  ASSERT_EQ(::lstat(sb_.HostPath("/opt/qor/etc/qor.yml.draft").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Install, MenuChoiceWithoutAnArgument) {
  auto r = Run({}, Lines({"5", "", "", "y"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out,
                  "--- Modo de Instalacao ---\n\n"
                  "? Qual componente deseja instalar?\n"
                  "  1) Full Stack (Manager + Worker + Alert-Report)\n"
                  "  2) Manager (API + Task + Balancer + Frontend)\n"
                  "  3) Worker Agent\n"
                  "  4) Alert-Report\n"
                  "  5) Database (PostgreSQL + Redis standalone)\n"
                  "  6) S3 Storage (MinIO standalone)\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "\033[34mComponente selecionado:\033[0m Database\n"));
  const std::string env = sb_.ReadHostFile("/etc/zolt/database/config/.env");
  EXPECT_TRUE(Has(env, "\nDB_NAME=")) << env;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/scripts/management-runner.sh"));
  EXPECT_EQ(DockerFlow(), (std::vector<std::string>{"image", "compose database pull",
                                                    "compose database up -d --remove-orphans", "compose database ps"}));
}

}  // namespace
}  // namespace qor::testing
