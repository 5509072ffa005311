// .env files: status, backup, content per service, and the install
// steps that prepare directories and decide about existing files.

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "config/reader.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"
#include "setup/envfile.hpp"
#include "setup/install_steps.hpp"

namespace qor::setup {
namespace {

using qor::testing::ModeOf;

using qor::testing::FakeClock;
using qor::testing::FakeRunner;
using qor::testing::FakeTerminal;
using qor::testing::TempDir;

// Local time is UTC for these tests so that stamps are fixed.
class UTC : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer from getenv can be invalidated by a later setenv, so the value is copied into a
    // string before TZ is changed.
    const char* tz = ::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // TZ is shared by the whole process, so it is put back for later tests. An empty saved_ means TZ
  // was not set at all, and then it is removed rather than set to an empty value. The time
  // functions take up the change through tzset.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// Gives the tests service rows below a temporary directory and a fake context. It builds on UTC
// because the backup names and the status lines show local time.
class EnvFiles : public UTC {
 protected:
  void SetUp() override {
    // This override replaces the one in UTC, so it must be called by hand. Without it the time
    // zone would not be set, and TearDown, finding saved_ empty, would remove a TZ that the
    // process had.
    UTC::SetUp();
    rows_ = ServiceDirsUnder(tmp_ / "zolt");
  }
  // Indexes follow the service table. The expected texts below show 2 as Manager, 3 as Worker
  // Agent and 4 as Alert Report.
  ServiceDir row(size_t i) const { return rows_[i]; }
  // Puts an .env file with `text` in place of the row's.
  static void put(const std::string& text, const ServiceDir& r) {
    // A failed ASSERT returns from this helper and not from the test that called it. It also needs
    // a function returning void.
    ASSERT_TRUE(base::MkdirAll(r.ConfigDir, 0700));
    ASSERT_TRUE(base::WriteFile(EnvFilePath(r), text, 0600));
  }
  TempDir tmp_;
  std::vector<ServiceDir> rows_;
  qor::testing::FakeContext fc_;
  // The references are shorthands for members of fc_. Members are initialized in order of
  // declaration, so fc_ has to stay above them.
  FakeRunner& runner_ = fc_.runner;
  FakeTerminal& term_ = fc_.term;
  FakeClock& clock_ = fc_.clock;  // 2026-02-17 12:00:00 UTC
};

// Covers the three answers a status can give: absent, present with time and size, and an error
// when the query itself fails.
TEST_F(EnvFiles, StatusLines) {
  EXPECT_FALSE(EnvFileExists(row(2)));
  EXPECT_EQ(EnvFileStatus(row(2)), "nao existe");

  put("12345", row(2));
  struct utimbuf times {
    1771329600 + 61, 1771329600 + 61
  };  // 2026-02-17 12:01:01 UTC
  // Sets the access and modification times, so the status does not depend on when the test runs.
  // The first number is 12:00:00, and 61 seconds more give 12:01:01. The 5 bytes are the length of
  // "12345".
  ASSERT_EQ(::utime(EnvFilePath(row(2)).c_str(), &times), 0);
  EXPECT_TRUE(EnvFileExists(row(2)));
  EXPECT_EQ(EnvFileStatus(row(2)), "existe (modificado em 2026-02-17 12:01:01, 5 bytes)");

  // A config "directory" that is a file: the query fails in another way.
  ASSERT_TRUE(base::MkdirAll(row(1).BasePath, 0700));
  // With a file where the directory should be, stat fails with "not a directory" instead of "no
  // such file". The status then reports an error and not "nao existe", while EnvFileExists answers
  // false in both cases.
  ASSERT_TRUE(base::WriteFile(row(1).ConfigDir, "file", 0600));
  EXPECT_FALSE(EnvFileExists(row(1)));
  EXPECT_EQ(EnvFileStatus(row(1)), "erro: stat " + EnvFilePath(row(1)) + ": not a directory");
}

TEST_F(EnvFiles, BackupMovesTheFileToAStampedName) {
  put("FIRST=1\n", row(4));
  auto backup = BackupEnvFile(row(4), clock_, fc_.logger);
  ASSERT_TRUE(backup) << backup.error().message();
  // The stamp comes from the fake clock, 12:00:00 on 2026-02-17, written as 20260217-120000.
  EXPECT_EQ(*backup, row(4).ConfigDir + "/.env.backup.20260217-120000");
  // The file is moved and not copied, so its old place is free for a new one.
  EXPECT_FALSE(base::PathExists(EnvFilePath(row(4))));
  EXPECT_EQ(base::ReadFile(*backup).value(), "FIRST=1\n");

  // Same second: the rename replaces the earlier copy.
  put("SECOND=1\n", row(4));
  auto again = BackupEnvFile(row(4), clock_, fc_.logger);
  ASSERT_TRUE(again);
  // The clock has not advanced, so both backups get the same name and the content of the first is
  // lost.
  EXPECT_EQ(*again, *backup);
  EXPECT_EQ(base::ReadFile(*backup).value(), "SECOND=1\n");

  // The second backup moved the file away, so nothing is left for a third. That is an error and
  // not a silent success.
  auto missing = BackupEnvFile(row(4), clock_, fc_.logger);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "arquivo " + EnvFilePath(row(4)) + " nao existe para backup");
}

// Input for the reference files of the first content test. The braced lists fill the fields by
// position, so reordering the fields of those structs would move values to other settings. Fields
// not assigned here keep their defaults.
config::Config GoldenConfig() {
  config::Config c;
  // The password holds spaces, double quotes and an equals sign, characters that a .env format
  // could easily treat as syntax.
  c.Tenant = {"acme", "admin", "p@ss \"word\"=1 x"};
  c.Platform.ImageTag = "1.4.2";
  c.Platform.VulnDBAPIURL = "https://vulndb.qorvane.io";
  c.Manager = {"https://qor.example.com", "https://node.example.com", 8, 80, 443};
  c.Crypt.Key = "k3y==";
  auto& s = c.Services;
  s.ManagerDB.Host = "manager-db";
  s.ManagerDB.Port = 5432;
  s.ManagerDB.Name = "qor";
  s.ManagerDB.User = "qor";
  s.ManagerDB.Password = "dbpass";
  s.ManagerRedis.Host = "manager-redis";
  s.ManagerRedis.Port = 6379;
  s.ManagerRedis.Password = "redispass";
  s.ManagerMinio.Endpoint = "http://manager-minio:9000";
  s.ManagerMinio.AccessKey = "minioadmin";
  s.ManagerMinio.SecretKey = "miniosecret";
  s.ManagerMinio.Bucket = "qor";
  s.ManagerMinio.Region = "us-east-1";
  c.Worker = {"https://qor.example.com", "", 4, 2};
  s.WorkerDB.Host = "worker-agent-db";
  s.WorkerDB.Port = 5433;
  s.WorkerDB.Name = "worker";
  s.WorkerDB.User = "wuser";
  s.WorkerDB.Password = "wpass";
  s.WorkerRedis.Host = "worker-agent-redis";
  s.WorkerRedis.Port = 6380;
  s.WorkerRedis.Password = "wredis";
  c.AlertReport.Threads = 3;
  s.AlertRedis.Host = "alert-report-redis";
  s.AlertRedis.Port = 6381;
  s.AlertRedis.Password = "aredis";
  return c;
}

TEST(EnvContent, GoldenPerService) {
  const config::Config cfg = GoldenConfig();
  for (const ServiceDir& row : AllServiceDirs()) {
    auto want = base::ReadFile(std::string(QOR_TEST_DATA) + "/" + row.Key + ".env");
    ASSERT_TRUE(want) << row.Key;
    // The whole text is compared, so header, order of variables and line ends count as well as the
    // values.
    EXPECT_EQ(generateEnvContent(cfg, row).value(), *want) << row.Key;
  }
}

// A configuration with a distinct value in every key: each stack's .env
// takes exactly its own keys, in its own order, byte for byte.
TEST(EnvContent, GoldenPerServiceWithEveryKeySet) {
  auto text = base::ReadFile(std::string(QOR_SOURCE_DIR) + "/tests/config/data/every-key.yml");
  ASSERT_TRUE(text);
  auto cfg = config::ParseYAML(*text);
  ASSERT_TRUE(cfg) << cfg.error().message();
  for (const ServiceDir& row : AllServiceDirs()) {
    // The key picks the file, for example every-key/worker-agent.env, so a stack added to the
    // table needs a reference copy here too.
    const std::string path = std::string(QOR_TEST_DATA) + "/every-key/" + row.Key + ".env";
    auto got = generateEnvContent(*cfg, row);
    ASSERT_TRUE(got) << row.Key;
    auto want = base::ReadFile(path);
    ASSERT_TRUE(want) << row.Key;
    EXPECT_EQ(*got, *want) << row.Key;
  }
}

// Whatever the value, the line written reads back as exactly that value;
// what could not is refused with the variable's name.
TEST(EnvContent, EveryLineReadsBackAsWritten) {
  // Values that a reader might alter: outer spaces to trim, further equals signs, a leading #,
  // quotes, backslashes and dollar signs to expand. The last two go beyond ASCII, one of them not
  // valid UTF-8, and must pass as plain bytes.
  const std::string values[] = {"",
                                "plain",
                                " leading and trailing ",
                                "a=b=c",
                                "#not a comment",
                                "'single' \"double\" `back` \\ $HOME ${X}",
                                "cora\xc3\xa7\xc3\xa3o",
                                "\xff\xfe not utf-8"};
  // The comment and the blank line must be skipped on reading, since want holds just the variables
  // VAR_0 to VAR_7.
  std::string text = "# head\n\n";
  std::vector<EnvVar> want;
  int n = 0;
  for (const auto& v : values) {
    const std::string name = "VAR_" + std::to_string(n++);
    auto line = EnvLine(name, v);
    ASSERT_TRUE(line) << v;
    text += *line;
    want.push_back({name, v});
  }
  // Order counts too. For VAR_3 the value is a=b=c, so the reader has to split the line at its
  // first equals sign and leave the others in the value.
  EXPECT_EQ(ReadEnv(text), want);

  // Line feed, carriage return, NUL, tab and DEL are all refused. The string with the NUL needs
  // its length of 3, as a plain literal would end at the "a".
  for (const std::string& bad :
       std::vector<std::string>{"a\nB=1", "a\rb", std::string("a\0b", 3), "tab\there", "del\x7f"}) {
    auto line = EnvLine("DB_PASSWORD", bad);
    ASSERT_FALSE(line) << bad;
    EXPECT_NE(line.error().message().find("o valor de DB_PASSWORD contem um caractere de controle (0x"),
              std::string::npos)
        << line.error().message();
    // The message may give the variable and the code of the character, but must not repeat the
    // value, which can be a password.
    EXPECT_EQ(line.error().message().find(bad), std::string::npos);
  }
  // Names are checked as well as values: one may not begin with a digit or contain a space.
  EXPECT_FALSE(EnvLine("1BAD", "x"));
  EXPECT_FALSE(EnvLine("A B", "x"));

  config::Config cfg = GoldenConfig();
  cfg.Services.WorkerDB.Password = "a\nB";
  const auto rows = AllServiceDirs();
  // Looks the row up by stack name, so this part does not depend on the worker's place in the
  // table.
  auto worker = std::find_if(rows.begin(), rows.end(), [](const ServiceDir& r) { return r.StackName == "worker"; });
  ASSERT_NE(worker, rows.end());
  auto content = generateEnvContent(cfg, *worker);
  ASSERT_FALSE(content);
  // The line feed appears as 0x0a. The text for the whole file puts the service's display name in
  // front of the error of the single line.
  EXPECT_EQ(content.error().message(),
            ".env de Worker Agent: o valor de DB_PASSWORD contem um caractere de controle (0x0a) e nao pode ser "
            "gravado");
}

TEST(EnvContent, UnknownStackHasOnlyTheHeader) {
  // A stack outside the catalogue is not an error at this level: the result is a success with the
  // header and a fixed remark. StackFiles, in contrast, refuses an unknown name.
  ServiceDir odd{"Outro", "outro", "outro", "/etc/zolt/outro", "/etc/zolt/outro/config"};
  EXPECT_EQ(generateEnvContent(GoldenConfig(), odd).value(),
            "# Configuracao gerada pelo qorctl\n# Servico: Outro\n# Nao edite manualmente — use 'qorctl config'\n\n"
            "# Servico desconhecido\n");
}

TEST_F(EnvFiles, CreateDirectoriesStepListsEachService) {
  const std::string base = tmp_ / "zolt";
  ASSERT_TRUE(stepCreateDirectories(fc_.ctx, {row(2), row(3)}, base));
  const std::string out = term_.Out();
  EXPECT_EQ(out.rfind("\n--- Preparando Diretorios ---\n\n", 0), 0u);
  EXPECT_NE(out.find("\033[32m✓\033[0m Criando estrutura de diretorios..."), std::string::npos) << out;
  // Searched as one piece, so the two services must follow one another in the order given, with
  // nothing printed between them.
  EXPECT_NE(out.find("  \033[32m✓\033[0m Manager → " + row(2).ConfigDir +
                     " (permissoes: 0700)\n"
                     "  \033[32m✓\033[0m Worker Agent → " +
                     row(3).ConfigDir + " (permissoes: 0700)\n"),
            std::string::npos)
      << out;

  // With a file as the base, the step fails and puts its own "criando diretorios: " before the
  // message of EnsureServiceDirs, so the prefix shows both levels.
  ASSERT_TRUE(base::WriteFile(tmp_ / "blocked", "x", 0644));
  auto st = stepCreateDirectories(fc_.ctx, {row(2)}, tmp_ / "blocked");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("criando diretorios: criando diretorio base ", 0), 0u);
}

// No input is fed to the terminal. A service without a file needs no decision and stays in the
// list of those to be written.
TEST_F(EnvFiles, NoEnvFilesKeepsEveryRowAndAsksNothing) {
  auto kept = stepHandleEnvFiles(fc_.ctx, rows_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, rows_);
  const std::string out = term_.Out();
  EXPECT_EQ(out.find("Escolha"), std::string::npos);
  EXPECT_NE(out.find("  Manager: .env nao encontrado → sera criado\n"), std::string::npos);
}

TEST_F(EnvFiles, TheThreeChoices) {
  // Each file holds its own row number, so the checks below can tell which content ended up where.
  for (size_t i : {2, 3, 4}) put("X=" + std::to_string(i) + "\n", row(i));
  // One answer per service, in the order of the rows: overwrite for Manager, backup for Worker
  // Agent, keep for Alert Report.
  term_.Feed("1\n2\n3\n");
  auto kept = stepHandleEnvFiles(fc_.ctx, {row(2), row(3), row(4)});
  ASSERT_TRUE(kept) << kept.error().message();
  // The returned rows are the ones whose .env is still to be written. Keeping a file drops its
  // service from the list.
  EXPECT_EQ(*kept, (std::vector<ServiceDir>{row(2), row(3)}));

  // Overwrite leaves the file for the later write; backup moved it away;
  // keep leaves it alone.
  EXPECT_EQ(base::ReadFile(EnvFilePath(row(2))).value(), "X=2\n");
  const std::string backup = row(3).ConfigDir + "/.env.backup.20260217-120000";
  EXPECT_FALSE(base::PathExists(EnvFilePath(row(3))));
  EXPECT_EQ(base::ReadFile(backup).value(), "X=3\n");
  EXPECT_EQ(base::ReadFile(EnvFilePath(row(4))).value(), "X=4\n");

  const std::string out = term_.Out();
  // The fragments are searched one by one, so their order in the output is not checked, just that
  // they are there.
  for (const char* want : {
           "\n  \033[33m⚠\033[0m Manager: arquivo de configuracao ja existe\n",
           "? [Manager] O que deseja fazer com a configuracao existente?\n"
           "  1) Sobrescrever (apagar a configuracao atual e criar nova)\n"
           "  2) Fazer Backup e Criar Novo (renomear atual para .env.backup.<data>)\n"
           "  3) Manter e Abortar (pular este servico)\n",
           "  → Configuracao de Manager sera sobrescrita.\n",
           "  → Nova configuracao sera criada para Worker Agent.\n",
           "  → Alert Report mantido sem alteracoes. Pulando.\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
  }
  EXPECT_NE(out.find("    Caminho: " + EnvFilePath(row(2)) + "\n"), std::string::npos);
  // Stops before the time: put wrote the file just now, so its date is the real one and not that
  // of the fake clock.
  EXPECT_NE(out.find("    Status:  existe (modificado em "), std::string::npos);
  EXPECT_NE(out.find("  \033[32m✓\033[0m Backup salvo: " + backup + "\n"), std::string::npos);
}

TEST_F(EnvFiles, KeepingEveryFileLeavesNothing) {
  for (size_t i : {2, 3, 4}) put("X=1\n", row(i));
  term_.Feed("3\n3\n3\n");
  auto kept = stepHandleEnvFiles(fc_.ctx, {row(2), row(3), row(4)});
  ASSERT_TRUE(kept);
  // Declining every service is a success with an empty list. A caller has to expect no rows and
  // must not take that for a failure.
  EXPECT_TRUE(kept->empty());
}

TEST_F(EnvFiles, PromptFailureNamesTheService) {
  put("X=1\n", row(3));
  // Manager has no file and passes without a question, so the first prompt is for Worker Agent,
  // and with no input it fails. The error must name that service.
  auto kept = stepHandleEnvFiles(fc_.ctx, {row(2), row(3)});  // no answer available
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message().rfind("escolhendo acao para Worker Agent: ", 0), 0u) << kept.error().message();
}

// Every variable of every stack's .env and every data service names a key
// or a record of the configuration: a typo would write an empty line or no
// file at all.
TEST(EnvContent, EveryCatalogueKeyIsAConfigurationKey) {
  for (const auto& e : base::Stacks().All()) {
    SCOPED_TRACE(std::string(e.Stack));
    // An entry without variables would pass the loop below without a single check, so it is ruled
    // out first.
    EXPECT_FALSE(e.Env.empty());
    // FindKey gives nullptr for a key the configuration does not have, and ServiceField does the
    // same for an unknown record. Both checks go on after a failure, so one run lists all the bad
    // names.
    for (const auto& v : e.Env) EXPECT_NE(config::FindKey(v.Key), nullptr) << v.Key;
    for (const auto& d : e.Data) EXPECT_NE(config::ServiceField(d.Service), nullptr) << d.Service;
  }
}

}  // namespace
}  // namespace qor::setup
