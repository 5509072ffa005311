// `install <component> --yes` end to end: the real binary in the private
// mount namespace with standard input closed, a prepared configuration named
// by --config, fake docker and systemctl on PATH.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "host_fixture.hpp"
#include "setup/installer.hpp"

namespace qor::testing {
namespace {

constexpr const char* kPrepared = "/etc/qor-prepared/qor.yml";

class Unattended : public InstallSandboxTest {
 protected:
  void WritePrepared(const config::Config& cfg) { WriteConfig(sb_, cfg, 0600, kPrepared); }

  // qorctl with standard input closed (not merely empty).
  RunResult RunClosed(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"bash", "-c", "exec 0<&-; exec \"$@\"", "closed-stdin"};
    auto line = sb_.CommandLine(args);
    argv.insert(argv.end(), line.begin(), line.end());
    return sb_.RunArgv(argv);
  }
};

TEST_F(Unattended, FullFromAPreparedFileGeneratesSavesAndUsesTheSecrets) {
  WritePrepared(PreparedConfig());
  const std::string prepared = sb_.ReadHostFile(kPrepared);
  auto r = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "full", "--yes", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // The secrets were generated and saved in the installed configuration,
  // where every other command reads it; the prepared file is only read.
  EXPECT_EQ(sb_.ReadHostFile(kPrepared), prepared);
  EXPECT_TRUE(Has(r.out, "Configuracao lida de /etc/qor-prepared/qor.yml; sera salva em /opt/qor/etc/qor.yml.\n"))
      << r.out;
  auto saved = config::ParseYAML(sb_.ReadHostFile("/opt/qor/etc/qor.yml"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  const auto& s = saved->Services;
  EXPECT_EQ(saved->Crypt.Key.size(), 64u);
  EXPECT_EQ(saved->Tenant.AdminPassword.size(), 16u);
  for (const auto* pw : {&s.ManagerDB.Password, &s.ManagerRedis.Password, &s.ManagerMinio.SecretKey,
                         &s.WorkerDB.Password, &s.WorkerRedis.Password, &s.AlertRedis.Password}) {
    EXPECT_EQ(pw->size(), 24u);
  }
  EXPECT_EQ(saved->Worker.ConsoleURL, "https://172.17.0.1:443");
  EXPECT_EQ(saved->Worker.ConsoleUUIDServer, kServerUUID);

  // The same values in the .env and Compose files.
  const std::string menv = sb_.ReadHostFile("/etc/zolt/manager/config/.env");
  EXPECT_TRUE(Has(menv, "\nCRYPT_KEY=" + saved->Crypt.Key + "\n")) << menv;
  EXPECT_TRUE(Has(menv, "\nDB_PASSWORD=" + s.ManagerDB.Password + "\n")) << menv;
  EXPECT_TRUE(Has(menv, "\nTENANT_ADMIN_PASSWORD=" + saved->Tenant.AdminPassword + "\n")) << menv;
  const std::string wenv = sb_.ReadHostFile("/etc/zolt/worker-agent/config/.env");
  EXPECT_TRUE(Has(wenv, "\nDB_PASSWORD=" + s.WorkerDB.Password + "\n")) << wenv;
  const std::string aenv = sb_.ReadHostFile("/etc/zolt/alert-report/config/.env");
  EXPECT_TRUE(Has(aenv, "\nREDIS_PASSWORD=" + s.AlertRedis.Password + "\n")) << aenv;
  const std::string mcompose = sb_.ReadHostFile("/opt/qor/etc/docker-compose-manager.yml");
  EXPECT_TRUE(Has(mcompose, "POSTGRES_PASSWORD=" + s.ManagerDB.Password)) << mcompose;
  EXPECT_TRUE(Has(mcompose, "CRYPT_KEY=" + saved->Crypt.Key)) << mcompose;
  EXPECT_TRUE(Has(mcompose, "MINIO_ROOT_PASSWORD=" + s.ManagerMinio.SecretKey)) << mcompose;
  const std::string wcompose = sb_.ReadHostFile("/opt/qor/etc/docker-compose-worker.yml");
  EXPECT_TRUE(Has(wcompose, "POSTGRES_PASSWORD=" + s.WorkerDB.Password)) << wcompose;

  // Nothing asked; the secrets named, never shown; one plain line per step.
  EXPECT_FALSE(Has(r.out, "\n? ")) << r.out;
  EXPECT_TRUE(Has(r.out, "crypt.key")) << r.out;
  for (const std::string* secret : std::initializer_list<const std::string*>{
           &saved->Crypt.Key, &saved->Tenant.AdminPassword, &s.ManagerDB.Password}) {
    EXPECT_FALSE(Has(r.out + r.err, *secret));
  }
  EXPECT_FALSE(Has(r.out, "\r")) << "no spinner frames off a terminal";
  EXPECT_TRUE(Has(r.out, "Gerando .env, Docker Compose files, Traefik e units systemd...\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Instalacao concluida com sucesso!")) << r.out;
  // The last screen, as the wizard's: the browser's address (the tenant's
  // name on the HTTPS port), the user, and where the generated password
  // is read (off a terminal it is not written).
  const auto block = r.out.find("── Acesso ao console ──");
  ASSERT_NE(block, std::string::npos) << r.out;
  EXPECT_GT(block, r.out.find("Instalacao concluida com sucesso!"));
  EXPECT_TRUE(Has(r.out.substr(block),
                  "  Endereco: https://acme.qor.localhost/console\n"
                  "  Usuario:  " +
                      saved->Tenant.AdminUser +
                      "\n"
                      "  Senha:    qorctl config get tenant.admin_password --show-secret\n"))
      << r.out.substr(block);
  EXPECT_TRUE(Has(r.out, "Gerados e salvos em /opt/qor/etc/qor.yml: crypt.key")) << r.out;

  // The same at a port other than 443: the browser names it.
  auto other = PreparedConfig();
  other.Manager.HTTPSPort = 8443;
  EXPECT_EQ(setup::BrowserAddress(other), "https://acme.qor.localhost:8443/console");
}

TEST_F(Unattended, MissingValuesAreAllListedAndNothingChanges) {
  auto cfg = PreparedConfig();
  cfg.Tenant.Slug = "";
  cfg.Manager.HTTPSPort = 0;
  cfg.Services.WorkerDB.Mode = config::kModeExternal;
  cfg.Services.WorkerDB.Password = "";
  WritePrepared(cfg);
  const std::string before = sb_.ReadHostFile(kPrepared);
  auto r = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "full", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  for (const char* part : {"Erro: configuracao /etc/qor-prepared/qor.yml incompleta ou invalida; nada foi alterado:\n",
                           "  - manager.https_port: porta 0 fora do range valido (1-65535)\n",
                           "  - tenant.slug eh obrigatorio\n", "  - services.worker_db.password eh obrigatorio\n"}) {
    EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
  }
  EXPECT_EQ(sb_.ReadHostFile(kPrepared), before);
  EXPECT_FALSE(sb_.HostExists("/etc/zolt"));
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc"));
  EXPECT_TRUE(sb_.Calls().empty()) << base::Join(sb_.Calls(), "\n");
}

TEST_F(Unattended, ExistingEnvFilesAreKeptUnlessTold) {
  WritePrepared(PreparedConfig());
  sb_.WriteHostFile("/etc/zolt/s3/config/.env", "MINIO=kept\n", 0600);
  // A .env with nothing deployed beside it is not an installed service:
  // keeping it is refused, and nothing changes.
  auto kept = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--skip-checks"});
  EXPECT_EQ(kept.exit_code, 1) << kept.out << kept.err;
  EXPECT_TRUE(Has(kept.err, "  - s3: falta /opt/qor/etc/docker-compose-s3.yml\n")) << kept.err;
  EXPECT_FALSE(Has(kept.out, "Nada a instalar")) << kept.out;
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/s3/config/.env"), "MINIO=kept\n");
  EXPECT_TRUE(sb_.Calls("docker").empty());

  auto backup = RunClosed(
      {"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--env", "backup", "--skip-checks"});
  ASSERT_EQ(backup.exit_code, 0) << backup.out << backup.err;
  EXPECT_TRUE(Has(sb_.ReadHostFile("/etc/zolt/s3/config/.env"), "# Configuracao gerada pelo qorctl"));
  EXPECT_TRUE(Has(backup.out, "Backup salvo: /etc/zolt/s3/config/.env.backup.")) << backup.out;

  auto bad = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--env", "replace"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(Has(bad.err, "valor invalido para --env: 'replace' (use keep, overwrite ou backup)")) << bad.err;
}

// An install that stopped after writing the .env files (here: no image
// could be pulled) is not finished by running it again as it was; the
// operator is told, and --env backup finishes it with the secrets the first
// run saved.
TEST_F(Unattended, AnInstallThatStoppedHalfWayIsNotReportedAsDone) {
  WritePrepared(PreparedConfig());
  sb_.AddFake("docker", R"SH(
if [[ "$1" == compose && "$6" == pull ]]; then echo "registry unreachable" >&2; exit 1; fi
exit 0
)SH");
  auto first = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--skip-checks"});
  ASSERT_NE(first.exit_code, 0) << first.out << first.err;
  const std::string env = sb_.ReadHostFile("/etc/zolt/s3/config/.env");
  ASSERT_TRUE(Has(env, "\nMINIO_SECRET_KEY=")) << env;
  ASSERT_TRUE(sb_.HostExists("/opt/qor/etc/docker-compose-s3.yml"));

  // The registry answers again, but nothing was ever started.
  sb_.AddFake("docker", "exit 0");
  sb_.ClearCalls();
  auto again = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--skip-checks"});
  EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
  EXPECT_FALSE(Has(again.out, "Nada a instalar")) << again.out;
  EXPECT_TRUE(Has(again.err, "  - s3: sem containers: ")) << again.err;
  EXPECT_TRUE(Has(again.err, "--env backup")) << again.err;
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/s3/config/.env"), env);
  for (const auto& call : sb_.Calls("docker")) EXPECT_TRUE(Has(call, " ps --all ")) << call;

  sb_.AddFake("docker", kHealthyDocker);
  auto finished = RunClosed(
      {"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--env", "backup", "--skip-checks"});
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  // The same secrets as the first run wrote: a data volume it initialised
  // still opens.
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/s3/config/.env"), env);
  EXPECT_TRUE(Has(finished.out, "Backup salvo: /etc/zolt/s3/config/.env.backup.")) << finished.out;
  const auto calls = sb_.Calls("docker");
  EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return Has(c, " up -d"); }),
            calls.end());
}

TEST_F(Unattended, AReinstallKeepsTheInstalledSecrets) {
  auto installed = PreparedConfig();
  installed.Crypt.Key = std::string(64, 'a');
  installed.Services.ManagerMinio.SecretKey = "installedMinioSecret0123";
  WriteConfig(sb_, installed);
  sb_.WriteHostFile("/etc/zolt/s3/config/.env", "MINIO=old\n", 0600);
  WritePrepared(PreparedConfig());  // no secrets at all
  auto r = RunClosed(
      {"--skip-prereqs", "--config", kPrepared, "install", "s3", "--yes", "--env", "overwrite", "--skip-checks"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Mantidos da configuracao instalada: crypt.key, services.manager_minio.secret_key\n"))
      << r.out;
  auto saved = config::ParseYAML(sb_.ReadHostFile("/opt/qor/etc/qor.yml"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Crypt.Key, installed.Crypt.Key);
  EXPECT_EQ(saved->Services.ManagerMinio.SecretKey, "installedMinioSecret0123");
  EXPECT_TRUE(Has(sb_.ReadHostFile("/etc/zolt/s3/config/.env"), "\nMINIO_SECRET_KEY=installedMinioSecret0123\n"));
}

TEST_F(Unattended, AFailedCheckStopsTheInstallBeforeAnyChange) {
  WritePrepared(PreparedConfig());
  sb_.AddFake("docker", "exit 1");  // no daemon, no Compose
  auto r = RunClosed({"--skip-prereqs", "--config", kPrepared, "install", "database", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "VERIFICACAO")) << r.out;
  EXPECT_TRUE(Has(r.err, "Erro: verificacoes do host falharam:\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "  - daemon docker: nao responde")) << r.err;
  EXPECT_TRUE(Has(r.err, "--skip-checks")) << r.err;
  EXPECT_FALSE(sb_.HostExists("/etc/zolt"));
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/docker-compose-database.yml"));
}

TEST_F(Unattended, WithoutYesAndWithoutATerminalTheErrorNamesYes) {
  auto r = RunClosed({"--skip-prereqs", "install"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err,
                  "Erro: a entrada padrao nao e um terminal e terminou antes de todas as respostas.\n"
                  "Para instalar sem perguntas use: qorctl install <componente> --yes"))
      << r.err;
  auto no_word = RunClosed({"--skip-prereqs", "install", "--yes"});
  EXPECT_EQ(no_word.exit_code, 1);
  EXPECT_TRUE(Has(no_word.err, "Erro: --yes precisa do componente")) << no_word.err;
}

}  // namespace
}  // namespace qor::testing
