/*
 * Drives the config commands, and the generate, logs and apply commands that read the same
 * settings, against a sandboxed /opt/qor/etc/qor.yml. Tests that need a valid file call seed()
 * first; the others start with none or write a broken one themselves. After a command they look at
 * its output and also at the file on disk: a refused change must leave it byte for byte as it was,
 * an accepted one must be readable again. Secrets are tracked through both, since they belong in
 * the file but not in the output or the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

// The last line of every successful config set.
const std::string kApplyHint =
    "Arquivo anterior guardado em /opt/qor/etc/qor.yml.prev\n"
    "Use 'qorctl apply' para levar a alteracao as stacks instaladas.\n";

// Prepares a Debian host with a fake docker but no configuration, so that a test can also begin
// with the file missing.
class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.WriteHostFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    sb_.AddFake("docker");
  }
  // Gives each secret its own text, so a leak found in some output can be traced to its field. The
  // key is not in the 64-digit form that config set demands, yet the file loads: that rule applies
  // to a newly set value, not to one already stored.
  void seed() {
    config::Config c = config::NewDefault();
    c.Crypt.Key = "k3y-0123456789abcdef";
    c.Tenant.Slug = "acme";
    c.Tenant.AdminPassword = "admin-secret";
    c.Services.ManagerDB.Password = "db-secret";
    c.Services.ManagerMinio.SecretKey = "minio-secret";
    sb_.WriteHostFile("/opt/qor/etc/qor.yml", config::Marshal(c).value(), 0600);
  }
  // Reads the disk on each call, so comparing an earlier copy with file() compares the state
  // before and after a command.
  std::string file() { return sb_.ReadHostFile("/opt/qor/etc/qor.yml"); }
  Sandbox sb_;
};

TEST_F(ConfigCommands, MissingFileGivesTheErrorAndTheInstallHint) {
  auto r = sb_.Run({"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: arquivo de configuracao nao encontrado: /opt/qor/etc/qor.yml\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("qorctl install"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ConfigCommands, SetThenShow) {
  seed();
  auto set = sb_.Run({"config", "set", "manager.threads", "20"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "manager.threads = 20\n" + kApplyHint);
  // The http_port line after it ties the match to the manager section, as alert_report has a
  // threads key too.
  EXPECT_NE(file().find("    threads: 20\n    http_port: 80\n"), std::string::npos) << file();
  struct stat st {};
  ASSERT_EQ(::stat(sb_.HostPath("/opt/qor/etc/qor.yml").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: a regular file's
  // 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto pw = sb_.Run({"config", "set", "services.worker_db.password", "n3w-secret"});
  ASSERT_EQ(pw.exit_code, 0) << pw.err;
  // A password is confirmed with a fixed mask, so not even its length shows.
  EXPECT_EQ(pw.out, "services.worker_db.password = ********\n" + kApplyHint);

  auto show = sb_.Run({"config", "show"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // The key is cut to its first eight characters, enough to tell two keys apart without giving the
  // value away.
  EXPECT_TRUE(
      show.out.starts_with("# Configuracao: /opt/qor/etc/qor.yml\n\nversion: \"1.0\"\ncrypt:\n"
                           "    key: k3y-0123...\n"))
      << show.out;
  EXPECT_NE(show.out.find("    threads: 20\n"), std::string::npos);
  // Includes the password set a moment ago and the full key, which the shortened form above does
  // not match.
  for (const char* secret : {"n3w-secret", "db-secret", "admin-secret", "minio-secret", "k3y-0123456789abcdef"})
    EXPECT_EQ(show.out.find(secret), std::string::npos) << secret;
  EXPECT_NE(file().find("n3w-secret"), std::string::npos) << "the file keeps the real value";
}

TEST_F(ConfigCommands, RefusedInputLeavesTheFileUnchanged) {
  seed();
  const std::string before = file();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These values fail on their own, before the rest of the configuration matters: not a number,
  // capitals in a slug, a mode in the wrong case and a newline, which the message names by its
  // code 0x0a.
  for (const auto& c : std::vector<Case>{
           {{"config", "set", "manager.threads", "abc"},
            "Erro: definindo manager.threads: \"abc\" nao e um numero inteiro\n"},
           {{"config", "set", "tenant.slug", "Acme-X"},
            "Erro: definindo tenant.slug: nome deve conter apenas letras minusculas, numeros e underline (ex: "
            "acme_x)\n"},
           {{"config", "set", "services.manager_db.mode", "EXTERNAL"},
            "Erro: definindo services.manager_db.mode: mode deve ser 'local' ou 'external'\n"},
           {{"config", "set", "services.manager_db.password", "a\nB"},
            "Erro: definindo services.manager_db.password: o valor contem um caractere de controle (0x0a); quebras "
            "de linha, tabulacoes e outros caracteres de controle nao sao aceitos\n"},
       }) {
    auto r = sb_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Compares the whole content, so even a rewrite with the same settings in another layout would
    // fail.
    EXPECT_EQ(file(), before);
  }
}

// A value every later load would refuse is not saved: the command says why,
// exits 1, and the tool keeps working.
TEST_F(ConfigCommands, SetNeverLocksTheOperatorOut) {
  seed();
  const std::string before = file();
  // These pass as single values and fail when the resulting configuration is validated, hence the
  // other message. 99999, for example, is a proper integer but above 65535, the highest TCP port.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"manager.threads", "0"}, {"manager.http_port", "99999"}, {"manager.balancer_url", "notaurl"}}) {
    auto r = sb_.Run({"config", "set", key, value});
    EXPECT_EQ(r.exit_code, 1) << key;
    EXPECT_NE(r.err.find("Erro: /opt/qor/etc/qor.yml nao foi alterado, a configuracao resultante seria invalida: "
                         "erros de validacao:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  - " + key), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file(), before);
  }
  // Showing the file and then setting a valid number proves that the refusals left a file the tool
  // can still load and change.
  auto show = sb_.Run({"config", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  auto fixed = sb_.Run({"config", "set", "manager.threads", "12"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
}

// A bracketed value is stored as typed (not as a list), and a bracketed
// service name reaches Compose as one word.
TEST_F(ConfigCommands, BracketedValuesAreTakenLiterally) {
  seed();
  // Unquoted, this text would be a YAML list. Reading the file back shows that it was written in a
  // form that stays a string.
  auto r = sb_.Run({"config", "set", "services.manager_db.password", "[S3cr3t]"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "services.manager_db.password = ********\n" + kApplyHint);
  auto cfg = config::Load(sb_.HostPath("/opt/qor/etc/qor.yml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Services.ManagerDB.Password, "[S3cr3t]");

  // The comma matters here: split as a list, this would become the two values a and b.
  auto list = sb_.Run({"config", "set", "services.worker_db.password", "[a,b]"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(config::Load(sb_.HostPath("/opt/qor/etc/qor.yml"))->Services.WorkerDB.Password, "[a,b]");

  // Gives the manager stack a Compose file, so that logs has something to work on.
  sb_.WriteHostFile("/opt/qor/etc/docker-compose-manager.yml", "services: {}\n", 0640);
  // Forgets what was recorded so far, so the count below concerns the logs command alone.
  sb_.ClearCalls();
  auto logs = sb_.Run({"logs", "manager", "[a,b]"});
  ASSERT_EQ(logs.exit_code, 0) << logs.err;
  std::vector<std::string> compose_logs;
  for (const auto& c : sb_.Calls("docker")) {
    // Other docker calls may be recorded as well; those without the word logs are left out of the
    // count.
    if (c.find(" logs ") != std::string::npos) compose_logs.push_back(c);
  }
  ASSERT_EQ(compose_logs.size(), 1u);
  // The record is written with shell quoting. The backslashes before the brackets and the comma
  // show one argument, [a,b], passed on unchanged. The tail of 100 was not asked for and is the
  // default.
  EXPECT_TRUE(compose_logs[0].ends_with(" -p qor-manager logs --tail 100 \\[a\\,b\\]")) << compose_logs[0];
}

// platform.registry: set, shown, and used for the platform's images of every
// Compose file; a file written before the key existed means the default.
TEST_F(ConfigCommands, RegistryIsSetShownAndUsedByTheComposeFiles) {
  seed();
  std::string old = file();
  const std::string line = "    registry: registry.qorvane.io\n";
  // Must hold before the erase below, which would throw if handed the npos of a failed search.
  ASSERT_NE(old.find(line), std::string::npos) << old;
  old.erase(old.find(line), line.size());
  // The file now looks like one from before the key existed, and show has to fill in the default
  // by itself.
  sb_.WriteHostFile("/opt/qor/etc/qor.yml", old, 0600);
  auto show = sb_.Run({"config", "show"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("    image_tag: stable\n    registry: registry.qorvane.io\n"), std::string::npos) << show.out;

  auto refused = sb_.Run({"config", "set", "platform.registry", "mirror"});
  EXPECT_EQ(refused.exit_code, 1);
  // Docker takes the first part of an image name for a host if it has a dot or a colon or is
  // localhost. "mirror" has none of these, so images would be looked up on Docker Hub.
  EXPECT_NE(refused.err.find("Erro: definindo platform.registry: registry invalido: 'mirror': o Docker leria este "
                             "nome como uma conta do Docker Hub"),
            std::string::npos)
      << refused.err;
  // The refused change must not add the default registry line to the old file either.
  EXPECT_EQ(file(), old);

  auto set = sb_.Run({"config", "set", "platform.registry", "127.0.0.1:5000/qor"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "platform.registry = 127.0.0.1:5000/qor\n" + kApplyHint);
  EXPECT_NE(file().find("    registry: 127.0.0.1:5000/qor\n"), std::string::npos) << file();

  // generate prints every stack's Compose file.
  auto gen = sb_.Run({"generate"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  for (const std::string image : {"manager-api", "manager-frontend", "worker-agent", "alert-report"}) {
    // The registry value, path included, goes in front of the image name, and the tag is still the
    // default one, stable.
    EXPECT_NE(gen.out.find("image: 127.0.0.1:5000/qor/qorvane/" + image + ":stable\n"), std::string::npos)
        << image << "\n"
        << gen.out;
  }
  // Finds an image that was left on the default registry in whichever stack.
  EXPECT_EQ(gen.out.find("registry.qorvane.io"), std::string::npos) << gen.out;
}

TEST_F(ConfigCommands, BrokenFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string content, err;
  };
  // A repeated key, a wrong type and a syntax error. The last text stops after "line ", so the
  // reported position is left open.
  for (const auto& c : std::vector<Case>{
           {"version: \"1.0\"\nversion: \"1.1\"\n",
            "Erro: parseando configuracao: yaml: unmarshal errors:\n  line 2: mapping key \"version\" already "
            "defined at line 1\n"},
           {"manager:\n    threads: many\n",
            "Erro: parseando configuracao: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `many` into "
            "int64\n"},
           {"manager: [\n", "Erro: parseando configuracao: yaml: line "},
       }) {
    sb_.WriteHostFile("/opt/qor/etc/qor.yml", c.content, 0600);
    // The new value is fine by itself; the command has to fail because it cannot parse the file it
    // would change.
    auto r = sb_.Run({"config", "set", "manager.threads", "3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(file(), c.content);
  }
}

// A value with a control character written into the file by hand is
// refused at load, by key, without the value.
TEST_F(ConfigCommands, ControlCharactersInTheFileAreRefusedByKey) {
  seed();
  std::string text = file();
  const std::string pw = "        password: db-secret\n";
  ASSERT_NE(text.find(pw), std::string::npos);
  // The doubled backslash puts a backslash and an n into the file, and YAML turns them into a real
  // newline inside double quotes.
  text.replace(text.find(pw), pw.size(), "        password: \"db-se\\ncret\"\n");
  sb_.WriteHostFile("/opt/qor/etc/qor.yml", text, 0600);
  for (const auto& args : std::vector<std::vector<std::string>>{{"config", "show"}, {"apply", "--dry-run"}}) {
    auto r = sb_.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_NE(r.err.find("  - services.manager_db.password contem um caractere de controle (0x0a)"), std::string::npos)
        << r.err;
    // Looks for the part before the newline, which would show up however the control character
    // itself was printed.
    EXPECT_EQ(r.err.find("db-se"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("db-se"), std::string::npos) << r.out;
  }
  // config set repairs it.
  auto fixed = sb_.Run({"config", "set", "services.manager_db.password", "db-secret-2"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_EQ(sb_.Run({"config", "show"}).exit_code, 0);
}

TEST_F(ConfigCommands, DirectoryAtTheConfigPath) {
  // MkdirAll makes a directory of the last part too, so the name exists but cannot be read as a
  // file.
  ASSERT_TRUE(base::MkdirAll(sb_.HostPath("/opt/qor/etc/qor.yml"), 0750));
  auto r = sb_.Run({"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: lendo configuracao /opt/qor/etc/qor.yml: read /opt/qor/etc/qor.yml: is a directory\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ConfigCommands, ConfigOptionChoosesTheFile) {
  seed();
  // Written with a wider mode than 0600, so that the check at the end shows the mode being
  // narrowed by config set.
  sb_.WriteHostFile("/opt/other/qor.yml", file(), 0640);
  auto r = sb_.Run({"--config", "/opt/other/qor.yml", "config", "set", "alert_report.threads", "8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/other/qor.yml").find("alert_report:\n    threads: 8\n"), std::string::npos);
  // The file at the default path has the same content but must not receive the change.
  EXPECT_EQ(file().find("alert_report:\n    threads: 8\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(sb_.HostPath("/opt/other/qor.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file holds the secrets: private whatever its mode was";
}

// The encryption key and the passwords stored data were written with are
// not lost by a typing slip: crypt.key takes only the generated form, with
// installed stacks a change needs --force, the replaced file is kept and
// every change leaves a record of the key (never of the value) in the log.
TEST_F(ConfigCommands, ValuesTheDataDependOnAreNotLostByAccident) {
  seed();
  // This Compose file is what makes manager count as installed, as the refusal below says by name.
  sb_.WriteHostFile("/opt/qor/etc/docker-compose-manager.yml", "services: {}\n", 0640);
  const std::string seeded = file();
  // Eight times the eight digits c0ffee00, which makes the 64 lowercase hex digits a key must
  // have.
  const std::string key = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

  // --force is given and the value is still refused: it lifts the protection of stored data, not
  // the rule about the key's form.
  auto bad = sb_.Run({"config", "set", "--force", "crypt.key", "abc"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Erro: definindo crypt.key: a chave deve ter exatamente 64 caracteres hexadecimais "
                         "minusculos (0-9, a-f), como a que o qorctl gera"),
            std::string::npos)
      << bad.err;
  auto refused = sb_.Run({"config", "set", "crypt.key", key});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Erro: crypt.key protege dados ja gravados pelas stacks instaladas (manager)"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("repita com --force (o arquivo atual fica guardado em /opt/qor/etc/qor.yml.prev)"),
            std::string::npos);
  EXPECT_EQ(file(), seeded);
  // The previous file is kept when a change is written; a refusal must not leave such a copy.
  EXPECT_FALSE(sb_.HostExists("/opt/qor/etc/qor.yml.prev"));

  auto forced = sb_.Run({"config", "set", "crypt.key", key, "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "crypt.key = c0ffee00...\n" + kApplyHint);
  EXPECT_EQ(sb_.ReadHostFile("/opt/qor/etc/qor.yml.prev"), seeded);
  // The copy still holds the old key and passwords, so it has to be as private as the file itself.
  EXPECT_EQ(sb_.HostMode("/opt/qor/etc/qor.yml.prev"), 0600u);
  EXPECT_EQ(config::Load(sb_.HostPath("/opt/qor/etc/qor.yml"))->Crypt.Key, key);

  // Needs no --force here, where manager is the installed stack and the password belongs to the
  // worker's database.
  auto pw = sb_.Run({"config", "set", "services.worker_db.password", "Secret-Of-Worker-1"});
  ASSERT_EQ(pw.exit_code, 0) << pw.err;
  const std::string log = sb_.ReadHostFile("/opt/qor/var/log/qorctl.log");
  EXPECT_NE(log.find("msg=\"configuracao alterada\" key=crypt.key"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"configuracao alterada\" key=services.worker_db.password"), std::string::npos) << log;
  // The log names the changed keys, so the values are searched for separately.
  for (const std::string& secret : {key, std::string("Secret-Of-Worker-1")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(pw.err.find(secret), std::string::npos) << pw.err;
  }
}

}  // namespace
}  // namespace qor::testing
