/*
 * Writes, reads and damages configuration files in temporary directories, and checks the resulting
 * text, file modes and exact error messages. Save and Marshal turn a record into YAML; ParseYAML
 * turns text back into a record without checking its rules, and Load adds the file access and the
 * validation. A record can therefore be saved and parsed yet still be refused by Load. Several
 * tests compare bytes or cut the text at known strings, so a change in key order, indentation or
 * defaults reaches them too.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/reader.hpp"
#include "fakes/fakes.hpp"

namespace qor::config {
namespace {

using qor::testing::TempDir;

// A missing file is recorded as a failure and read as an empty text, so the caller's comparison
// fails as well.
std::string golden(const std::string& name) {
  auto t = base::ReadFile(std::string(QOR_TEST_DATA) + "/" + name);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// A record that passes validation, with every optional key filled somewhere.
Config validConfig() {
  // The text values are chosen to be hard for YAML: "yes" and "1.0" would change type if written
  // plain, and ": #" would start a comment. Round-trip tests built on this record check the
  // quoting too.
  Config c = NewDefault();
  c.Crypt.Key = "0123456789abcdef0123456789abcdef";
  c.Tenant.Slug = "acme";
  c.Tenant.AdminPassword = "s3cret: #x";
  c.Services.ManagerDB.Password = "yes";
  c.Services.ManagerMinio.SecretKey = "1.0";
  c.Services.WorkerRedis.Password = "line1 - [line2]";
  return c;
}

// Follows links, unlike the lstat used in the link test. The mask drops the file type and keeps
// the permission bits together with setuid, setgid and sticky.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigFile, DefaultsSaveToTheGoldenLayoutAndReadBackEqual) {
  TempDir d;
  // Save accepts a record that Load refuses: the defaults have no key, yet they are written.
  ASSERT_TRUE(Save(NewDefault(), d / "qor.yml"));
  auto text = base::ReadFile(d / "qor.yml");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden("default.yml"));
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back) << back.error().message();
  // ParseYAML stops before validation, which is why the incomplete defaults can be compared here.
  EXPECT_EQ(*back, NewDefault());
  // The defaults alone lack only the encryption key.
  auto loaded = Load(d / "qor.yml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "validando configuracao: erros de validacao:\n  - crypt.key eh obrigatoria\n");
}

// Inputs the fuzzers found: the empty file, and the record with every field
// empty written and read back (the reader once kept a reference to a
// temporary of the YAML iterator for each key; AddressSanitizer caught it).
TEST(ConfigFile, FuzzRegressionEmptyInputs) {
  auto empty = ParseYAML("");
  ASSERT_TRUE(empty) << empty.error().message();
  // Absent keys stay at the values of an empty Config; they are not filled from NewDefault.
  EXPECT_EQ(*empty, Config{});
  auto text = Marshal(Config{});
  ASSERT_TRUE(text);
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Config{});
}

TEST(ConfigFile, SaveThenLoadGivesTheSameRecord) {
  TempDir d;
  // Neither directory exists yet, so Save has to create both levels.
  std::string path = d / "etc/sub/qor.yml";
  Config c = validConfig();
  ASSERT_TRUE(Save(c, path));
  EXPECT_EQ(modeOf(path), 0600);
  // The directory mode depends on the umask of whoever runs the tests: 022 leaves 0750, while 077
  // gives 0700. The file mode above is compared exactly.
  EXPECT_EQ(
      modeOf(d / "etc/sub"), 0750 & ~[] {
        // The umask can be read only by setting it, so it is put back at once. It belongs to the
        // whole process, and a thread creating files in between would see 0.
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigFile, EmptyOptionalServiceKeysAreLeftOutAndReadBackEmpty) {
  TempDir d;
  Config c = validConfig();
  c.Services.ManagerDB.Password = "";
  ASSERT_TRUE(Save(c, d / "qor.yml"));
  auto text = base::ReadFile(d / "qor.yml");
  ASSERT_TRUE(text);
  auto db = text->find("    manager_db:\n");
  auto redis = text->find("    manager_redis:\n");
  ASSERT_NE(db, std::string::npos);
  // The search is cut to the text between the two section headers, because other services do write
  // a password.
  EXPECT_EQ(text->substr(db, redis - db).find("password"), std::string::npos) << *text;
  auto back = Load(d / "qor.yml");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Services.ManagerDB.Password, "");
}

// The orchestrator and the worker replicas are written only when they differ
// from what a file without them reads as (Compose, one replica): a
// single-host install writes the file it always wrote, an older file loads
// as Compose, and config show still shows both settings in force.
TEST(ConfigFile, OrchestratorAndReplicasAreWrittenOnlyAwayFromTheirDefaults) {
  TempDir d;
  const std::string path = d / "qor.yml";
  ASSERT_TRUE(Save(validConfig(), path));
  auto plain = base::ReadFile(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("orchestrator"), std::string::npos) << *plain;
  EXPECT_EQ(plain->find("replicas"), std::string::npos) << *plain;
  auto old = Load(path);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Platform.Orchestrator, kOrchestratorCompose);
  EXPECT_EQ(old->Worker.Replicas, 1);
  // The file just loaded has neither key, so both values shown come from the record and not from
  // the text.
  auto shown = MarshalMasked(*old);
  ASSERT_TRUE(shown);
  // The neighbouring line is part of the search, which pins the key to the end of the platform
  // section.
  EXPECT_NE(shown->find("    vulndb_api_url: https://vulndb.qorvane.io\n    orchestrator: compose\n"),
            std::string::npos)
      << *shown;
  // The next section header is included, so replicas must be the last key of the worker section.
  EXPECT_NE(shown->find("    self_threads: 3\n    replicas: 1\nalert_report:\n"), std::string::npos) << *shown;

  Config swarm = validConfig();
  swarm.Platform.Orchestrator = kOrchestratorSwarm;
  swarm.Worker.Replicas = 4;
  ASSERT_TRUE(Save(swarm, path));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // The expected text is built from the first save: each new line goes in just before the header
  // of the following section, which makes it the last key of its own.
  EXPECT_EQ(*text, [&] {
    std::string want = *plain;
    want.insert(want.find("tenant:\n"), "    orchestrator: swarm\n");
    want.insert(want.find("alert_report:\n"), "    replicas: 4\n");
    return want;
  }()) << "two lines more, nothing else moved";
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, swarm);

  // A hand edit the record refuses is named by its key.
  std::string bad = *text;
  // The counts are the lengths of the searched texts, 11 and 19 characters. Searching for a
  // different text means changing its count as well.
  bad.replace(bad.find("replicas: 4"), 11, "replicas: 0");
  bad.replace(bad.find("orchestrator: swarm"), 19, "orchestrator: k8s");
  ASSERT_TRUE(base::WriteFile(path, bad, 0600));
  auto refused = Load(path);
  ASSERT_FALSE(refused);
  // Both faults arrive in one message, in the order of the record: platform comes first although
  // replicas was edited first.
  EXPECT_EQ(refused.error().message(),
            "validando configuracao: erros de validacao:\n"
            "  - platform.orchestrator deve ser 'compose' ou 'swarm'\n"
            "  - worker.replicas deve ser >= 1\n");
}

// The file holds every secret: whatever mode an editor left, a save makes it
// private again.
TEST(ConfigFile, SaveMakesAnExistingFilePrivateAndDropsUnknownKeys) {
  TempDir d;
  std::string path = d / "qor.yml";
  auto text = Marshal(validConfig());
  ASSERT_TRUE(text);
  ASSERT_TRUE(base::WriteFile(path, "# hand edited\nextra_key: 1\n" + *text, 0640));
  // The mode passed when creating a file is subject to the umask; chmod sets it exactly, so the
  // test starts from a file its group can read.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Unknown keys and comments do not stop a load.
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(Save(*c, path));
  EXPECT_EQ(modeOf(path), 0600);
  auto after = base::ReadFile(path);
  ASSERT_TRUE(after);
  // The file is written from the record alone, so hand-made comments and extra keys are lost on
  // the next save.
  EXPECT_EQ(*after, *text);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// The secrets never go through a link planted at the name: the link is
// replaced by a private file, and the file it named keeps its text and mode.
TEST(ConfigFile, SaveReplacesALinkAtItsNameAndLeavesWhatItNamedAlone) {
  TempDir d;
  ASSERT_TRUE(base::WriteFile(d / "victim", "not a config\n", 0644));
  ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "link.yml").c_str()), 0);
  Config c = validConfig();
  // A value unlike the default, so the load below proves that the new record was stored under the
  // name.
  c.Manager.Threads = 9;
  ASSERT_TRUE(Save(c, d / "link.yml"));
  struct stat st {};
  // lstat looks at the name itself. stat would follow a remaining link and report a regular file
  // in both cases.
  ASSERT_EQ(::lstat((d / "link.yml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = Load(d / "link.yml");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Manager.Threads, 9);
  EXPECT_EQ(base::ReadFile(d / "victim").value(), "not a config\n");
  EXPECT_EQ(qor::testing::ModeOf(d / "victim"), 0644u);
}

TEST(ConfigFile, SaveOntoADirectoryFailsAndLeavesItAlone) {
  TempDir d;
  ASSERT_TRUE(base::MkdirAll(d / "qor.yml", 0755));
  auto st = Save(validConfig(), d / "qor.yml");
  ASSERT_FALSE(st);
  // The outer part says what was being done, the inner part which operation failed on which path.
  EXPECT_EQ(st.error().message(),
            "gravando configuracao em " + (d / "qor.yml") + ": open " + (d / "qor.yml") + ": is a directory");
  EXPECT_TRUE(base::IsDirectory(d / "qor.yml"));
}

TEST(ConfigFile, SaveFailsWhenTheDirectoryCannotBeCreated) {
  TempDir d;
  // A regular file stands where the directory should be, so no directory can be made there,
  // whatever the user's rights.
  ASSERT_TRUE(base::WriteFile(d / "file", "x", 0600));
  auto st = Save(validConfig(), d / "file/qor.yml");
  ASSERT_FALSE(st);
  // The system's own reason follows the prefix and is left open.
  EXPECT_TRUE(st.error().message().starts_with("criando diretorio " + (d / "file") + ": ")) << st.error().message();
}

TEST(ConfigFile, FailedWriteLeavesTheOldFileWhole) {
  TempDir d;
  std::string path = d / "qor.yml";
  ASSERT_TRUE(Save(validConfig(), path));
  auto before = base::ReadFile(path);
  ASSERT_TRUE(before);
  // A child whose file size limit stops the write half way, as a full disk would.
  int pipefd[2];
  // Checks made in the child would not reach the test runner in the parent, so the child sends its
  // result back as text through this pipe.
  ASSERT_EQ(::pipe(pipefd), 0);
  // The limit is set in a child because it holds for the whole process and would hit later tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 200 bytes, less than the record needs. Going past the limit
    // normally kills the process with SIGXFSZ; with the signal ignored, write fails with EFBIG and
    // Save can report it.
    struct rlimit rl {
      200, 200
    };
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Config c = validConfig();
    // The record differs from the stored one, so a partly replaced file could not pass for the old
    // one.
    c.Manager.Threads = 7;
    auto st = Save(c, path);
    // The child ends with _exit, so it does not return into the test runner, run exit handlers or
    // flush output buffers copied from the parent.
    std::string msg = st ? "ok" : st.error().message();
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  // read returns 0 only when no write end is open, which is why the parent closed its own first;
  // otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  // Waiting reaps the child. Its status is not examined, because a child that died early would
  // leave the message empty and fail the next check.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(msg, "gravando configuracao em " + path + ": write " + path + ": file too large");
  EXPECT_EQ(base::ReadFile(path).value_or(""), *before);
  int entries = 0;
  // A single entry means that the half-written temporary file was removed after the failure.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ConfigLoad, MissingFile) {
  auto c = Load("/nonexistent/dir/qor.yml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "arquivo de configuracao nao encontrado: /nonexistent/dir/qor.yml");
}

TEST(ConfigLoad, DirectoryExistsButCannotBeRead) {
  TempDir d;
  ASSERT_TRUE(base::MkdirAll(d / "qor.yml", 0755));
  // A directory counts as existing, so Load gets past the missing-file case and fails at the read
  // with a different message.
  EXPECT_TRUE(Exists(d / "qor.yml"));
  EXPECT_FALSE(Exists(d / "other.yml"));
  auto c = Load(d / "qor.yml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "lendo configuracao " + (d / "qor.yml") + ": read " + (d / "qor.yml") + ": is a directory");
}

// message holds what follows the common prefix, which the test adds itself.
struct BadYAML {
  const char* name;
  std::string text;
  std::string message;
};

class ConfigLoadBad : public ::testing::TestWithParam<BadYAML> {};

// Runs once for each row of the table below, each with its own directory.
TEST_P(ConfigLoadBad, IsAParseError) {
  TempDir d;
  ASSERT_TRUE(base::WriteFile(d / "qor.yml", GetParam().text, 0600));
  auto c = Load(d / "qor.yml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "parseando configuracao: " + GetParam().message);
}

// Line numbers count from 1 and point at the offending value: for a mapping in place of text that
// is the line where the mapping starts. Long values are cut to seven characters and dots. Wrong
// types are collected, so two faults give two lines. The names become test names and must be
// unique, with letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadBad,
    ::testing::Values(
        BadYAML{"DuplicateTopLevel", "version: \"1.0\"\nversion: \"2.0\"\n",
                "yaml: unmarshal errors:\n  line 2: mapping key \"version\" already defined at line 1"},
        BadYAML{"DuplicateInService", "services:\n    manager_db:\n        host: a\n        port: 1\n        host: b\n",
                "yaml: unmarshal errors:\n  line 5: mapping key \"host\" already defined at line 3"},
        BadYAML{"WordForInteger", "manager:\n    threads: abc\n",
                "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
        BadYAML{"QuotedInteger", "manager:\n    http_port: \"80\"\n",
                "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `80` into int64"},
        BadYAML{"FloatForInteger", "alert_report:\n    threads: 1.5\n",
                "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64"},
        BadYAML{"TooLargeInteger", "manager:\n    threads: 99999999999999999999\n",
                "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9999999...` into int64"},
        BadYAML{"MappingForText", "crypt:\n    key:\n        a: b\n",
                "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string"},
        BadYAML{"ScalarForSection", "manager: 5\n",
                "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into config.ManagerConfig"},
        BadYAML{"ListForDocument", "- a\n- b\n",
                "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
        BadYAML{"TwoErrorsAtOnce", "manager:\n    threads: x\nworker:\n    work_threads: true\n",
                "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int64\n"
                "  line 4: cannot unmarshal !!bool `true` into int64"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConfigLoad, MalformedYAMLNamesTheLine) {
  TempDir d;
  // The list is left open until the end of the text. Only the start of the message is compared, so
  // the line number reported by the parser is not pinned.
  ASSERT_TRUE(base::WriteFile(d / "qor.yml", "version: \"1.0\"\ncrypt:\n  key: [unclosed\n", 0600));
  auto c = Load(d / "qor.yml");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("parseando configuracao: yaml: line ")) << c.error().message();
}

TEST(ConfigLoad, IntegerFormsAndNullsAreRead) {
  TempDir d;
  auto text = Marshal(validConfig());
  ASSERT_TRUE(text);
  // Later keys are unknown to none: patch values in the text instead.
  std::string t = *text;
  // Several sections have a threads key; the http_port behind it picks the manager's. Ten
  // characters, "threads: 5", are replaced, and +0x10 must be read as 16.
  t.replace(t.find("threads: 5\n    http_port"), 10, "threads: +0x10");
  // The appended key is unknown and null, and neither property may stop the load.
  ASSERT_TRUE(base::WriteFile(d / "qor.yml", t + "tenant_extra: ~\n", 0600));
  auto c = Load(d / "qor.yml");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Manager.Threads, 16);
}

TEST(ConfigLoad, EmptyFileFailsEveryRequiredRule) {
  TempDir d;
  ASSERT_TRUE(base::WriteFile(d / "qor.yml", "", 0600));
  auto c = Load(d / "qor.yml");
  ASSERT_FALSE(c);
  // The order follows the record. The tenant section is not listed, so it may be empty, and
  // neither are the orchestrator and the replicas, which have values of their own when absent.
  std::string want =
      "validando configuracao: erros de validacao:\n"
      "  - version eh obrigatoria\n"
      "  - crypt.key eh obrigatoria\n"
      "  - platform.image_tag eh obrigatoria\n"
      "  - manager.threads deve ser >= 1\n"
      "  - manager.http_port: porta 0 fora do range valido (1-65535)\n"
      "  - manager.https_port: porta 0 fora do range valido (1-65535)\n"
      "  - worker.work_threads deve ser >= 1\n"
      "  - worker.self_threads deve ser >= 1\n"
      "  - alert_report.threads deve ser >= 1\n";
  // Six services with three rules each add 18 lines to the nine above, in the order in which
  // validation visits them.
  for (const char* s : {"manager_db", "manager_redis", "manager_minio", "worker_db", "worker_redis", "alert_redis"}) {
    want += fmt::format("  - services.{0}.mode deve ser 'local' ou 'external'\n", s);
    want += fmt::format("  - services.{0}.host eh obrigatorio\n", s);
    want += fmt::format("  - services.{0}.port: porta 0 fora do range valido (1-65535)\n", s);
  }
  EXPECT_EQ(c.error().message(), want);
}

TEST(ConfigLoad, OmittedThreadsAreNotDefaulted) {
  TempDir d;
  auto text = Marshal(validConfig());
  std::string t = *text;
  // Fifteen characters make up the whole line: four spaces, "threads: 5" and the line break. The
  // value then reads as 0 and is refused, although NewDefault would have given 5.
  t.erase(t.find("    threads: 5\n    http_port"), 15);
  ASSERT_TRUE(base::WriteFile(d / "qor.yml", t, 0600));
  auto c = Load(d / "qor.yml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "validando configuracao: erros de validacao:\n  - manager.threads deve ser >= 1\n");
}

}  // namespace
}  // namespace qor::config
