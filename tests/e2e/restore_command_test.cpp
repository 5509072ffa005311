/*
 * Runs the restore command in a sandboxed host and checks what it brings back, what it refuses and
 * what it leaves untouched. Most tests follow one path: seed the host, take a backup, change the
 * configuration's slug from acme to other, restore, then read the slug to learn which state won.
 * Damaged, foreign or swapped archives are built with outside tools, and questions are answered
 * through a pseudo-terminal. The recorded docker calls, the backup directory and the extraction
 * directory show side effects that an exit status would hide.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "backup_fixture.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "pty_session.hpp"

namespace qor::testing {
namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own sandbox and no
// file or recorded call carries over.
class RestoreCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  }
  // Runs a backup with the given part flags and returns the archive's path as the program printed
  // it. It returns a value, so it can't use ASSERT macros; callers check for an empty path before
  // going on.
  std::string TakeBackup(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"--skip-prereqs", "backup"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = sb_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Forgets what the backup ran, so that later checks on the calls see the restore's work alone.
    sb_.ClearCalls();
    return BackupSandbox::ArchiveFrom(r.out);
  }
  BackupSandbox sb_;
};

TEST_F(RestoreCommand, RoundTripBringsBackConfigurationDirectoriesRowsAndObjects) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--all"});
  ASSERT_FALSE(archive.empty());

  // Everything changes after the backup.
  sb_.SeedConfig("other");
  // The mode changes along with the content (0600 becomes 0644), so the restore has to bring back
  // both.
  sb_.WriteHostFile("/etc/zolt/manager/config/.env", "DB_PASSWORD=changed\n", 0644);
  // Not in the backup: a restore writes over the files it holds but doesn't delete the ones added
  // since.
  sb_.WriteHostFile("/etc/zolt/manager/config/added-later.txt", "kept\n", 0644);
  (void)base::WriteFile(sb_.containers() + "/manager-db.db", "row 1\nrow 2 damaged\nrow 3\n", 0644);
  (void)base::WriteFile(sb_.containers() + "/bucket/docs/a.txt", "other content\n", 0644);

  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--all", "-y"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  std::smatch m;
  // The group in the pattern captures the safety copy's path. The match points into r.out, so r
  // has to outlive m.
  ASSERT_TRUE(
      std::regex_search(r.out, m,
                        std::regex("\033\\[32m✓\033\\[0m Restaurando backup...\n\nCopia de seguranca do estado "
                                   "anterior: (/opt/qor/bkp/qor-backup-pre-restore-\\d{8}-\\d{6}\\.tar\\.gz)\n")))
      << r.out;
  EXPECT_NE(r.out.find("Restore concluido. Reinicie os servicos: qorctl restart\n"), std::string::npos) << r.out;
  // The safety copy holds the state the restore replaced.
  std::string safety = m[1].str();
  // Takes off the 13 characters of "/opt/qor/bkp/" and the 7 of ".tar.gz". What is left,
  // qor-backup-pre-restore- with its date and time, is also the name of the archive's top
  // directory.
  std::string sbase = safety.substr(13, safety.size() - 13 - 7);
  base::RealProcessRunner tar;
  // With -O tar writes the member to standard output, so nothing is unpacked on disk to read it.
  EXPECT_NE(tar.Run(base::Command::Collect({"tar", "-xzOf", sb_.HostPath(safety), sbase + "/config/qor.yml"}))
                .out.find("slug: other"),
            std::string::npos);
  EXPECT_EQ(tar.Run(base::Command::Collect({"tar", "-xzOf", sb_.HostPath(safety), sbase + "/db/manager-db.sql"})).out,
            "row 1\nrow 2 damaged\nrow 3\n");

  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/manager/config/.env"), "DB_PASSWORD=one\n");
  EXPECT_EQ(sb_.HostMode("/etc/zolt/manager/config/.env"), 0600);
  EXPECT_EQ(sb_.HostMode("/etc/zolt/manager"), 0700);
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/manager/config/added-later.txt"), "kept\n");
  // The damaged row 2 is back and row 3 is gone: the dump replaces the database's content and
  // isn't merged into it.
  EXPECT_EQ(sb_.Container("manager-db.db"), "row 1\nrow 2\n");
  EXPECT_EQ(sb_.Container("worker-agent-db.db"), "agent row\n");
  EXPECT_EQ(sb_.Container("bucket/docs/a.txt"), "object a\n");
  EXPECT_EQ(sb_.Listing(sb_.containers() + "/manager-db/tmp"), "") << "the dump removed in the container";

  auto calls = sb_.Calls("docker");
  bool replay = false;
  for (const auto& c : calls) {
    // rfind with position 0 tests for a prefix. The options matter: psql stops at the first error
    // and, with a single transaction, undoes what came before it, so a dump that fails halfway
    // leaves the old rows.
    replay |= c.rfind("docker exec manager-db psql -X -q -v ON_ERROR_STOP=1 --single-transaction -U qor -d qor -c ",
                      0) == 0 &&
              std::regex_search(c, std::regex(" -f /tmp/restore-[a-z0-9]{12}\\.sql$"));
  }
  EXPECT_TRUE(replay) << base::Join(calls, "\n");
  bool overwrite = false;
  // The object docs/a.txt exists with other content at this point, so the mirror has to be told to
  // replace it. The backslashes belong to the recorded text, where the inner command's spaces are
  // escaped.
  for (const auto& c : calls) overwrite |= c.find("\\ mirror\\ --overwrite\\ /tmp/s3-restore") != std::string::npos;
  EXPECT_TRUE(overwrite) << base::Join(calls, "\n");
  for (const auto& c : calls) EXPECT_EQ(c.find("pecial"), std::string::npos) << "secret on an argument list: " << c;
  base::RealProcessRunner run;
  auto tmp = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(tmp.out, "") << "extraction directory removed";
}

// No archive exists at this path, yet the question appears: confirmation comes before the file is
// opened. Answering no is a normal end with status 0, unlike the missing confirmation off a
// terminal, which is status 1.
TEST_F(RestoreCommand, AnsweringNoAtATerminalCancelsWithoutLoadingAnything) {
  PtySession s(sb_.CommandLine({"--skip-prereqs", "restore", "/nowhere.tar.gz", "--all"}));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("Restaurar de /nowhere.tar.gz")) << s.out();
  s.Send("n\r");
  EXPECT_EQ(s.Finish(), 0) << s.out();
  EXPECT_NE(s.out().find("Restauracao cancelada."), std::string::npos) << s.out();
  EXPECT_TRUE(sb_.Calls().empty());
}

// A script that forgot --yes: an answer on a pipe is not a confirmation,
// and "no answer" is not success.
TEST_F(RestoreCommand, OffATerminalWithoutYesFailsAndPointsToIt) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  sb_.SeedConfig("other");
  // Both inputs must give the same refusal: an empty one, and one that would have said yes.
  // Neither pass changes the host, so the second pass and the final run with --yes can use the
  // same archive and state.
  for (const char* input : {"", "y\n"}) {
    SCOPED_TRACE(input);
    auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--config"}, input);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("Restauracao cancelada."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Erro: a entrada padrao nao e um terminal e o restore pede confirmacao.\n"
                         "Para restaurar sem perguntas use: qorctl restore " +
                         archive + " --yes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: other"), std::string::npos);
    // The backup directory still lists the first archive alone, so the refusal comes before the
    // safety copy is made.
    EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), base::BaseName(archive) + "\n") << "no safety copy either";
  }
  auto yes = sb_.Run({"--skip-prereqs", "restore", archive, "--config", "--yes"});
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
}

// The y waiting on the input and the archive that doesn't exist both go unnoticed: the options are
// checked first, so the error is about the missing part and standard output stays empty.
TEST_F(RestoreCommand, NoPartSelectedAsksNothing) {
  auto r = sb_.Run({"--skip-prereqs", "restore", "/nowhere.tar.gz"}, "y\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Erro: especifique ao menos uma opcao: --all, --config, --db, --s3\n"), std::string::npos)
      << r.err;
}

// A lost qor.yml is a main reason to restore, so --config must work without one on the host. The
// database-only case below is the opposite: there the host's configuration is required.
TEST_F(RestoreCommand, ConfigurationRestoresOnAHostWithoutOne) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  // Keep the archive, lose the configuration.
  base::RealProcessRunner run;
  ASSERT_TRUE(run.Run(base::Command::Quiet({"rm", "-f", sb_.HostPath("/opt/qor/etc/qor.yml")})).ok());
  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--config", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
}

// The host is not seeded, so there is no configuration to load. The error names that and not the
// absent archive, which shows which of the two is looked at first.
TEST_F(RestoreCommand, DatabaseOnlyWithoutConfigurationNeedsIt) {
  auto r = sb_.Run({"--skip-prereqs", "restore", "/nowhere.tar.gz", "--db", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: carregando config: "), std::string::npos) << r.err;
}

TEST_F(RestoreCommand, HostileArchiveIsRefusedBeforeAnythingIsRestored) {
  sb_.SeedHost();
  // This path is passed to the command as it is, while paths the program itself printed need
  // HostPath before the test can open them.
  std::string evil = sb_.dir() + "/evil.tar.gz";
  base::RealProcessRunner run;
  // Python's tarfile stores the name as given, where GNU tar would strip the leading "../". The
  // harmless qor.yml comes first on purpose: a restore that wrote members as it read them would
  // have replaced the configuration before it met the bad name.
  auto made = run.Run(base::Command::Collect(
      {"/usr/bin/python3", "-c",
       "import io, tarfile, sys\n"
       "tf = tarfile.open(sys.argv[1], 'w:gz')\n"
       "for name, data in [('qor-backup-x/config/qor.yml', b'hostile: 1\\n'), ('../restore-tmp-x/boom', b'x')]:\n"
       "    i = tarfile.TarInfo(name); i.size = len(data); tf.addfile(i, io.BytesIO(data))\n"
       "tf.close()\n",
       evil}));
  ASSERT_TRUE(made.ok()) << made.err;
  auto r = sb_.Run({"--skip-prereqs", "restore", evil, "--all", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: restore recusado: archive danificado: path traversal detectado: ../restore-tmp-x/boom\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  EXPECT_TRUE(sb_.Calls("docker").empty());
  auto tmp = run.Run(base::Command::Collect({"ls", "-A", sb_.HostPath("/opt/qor/tmp")}));
  EXPECT_EQ(tmp.out, "") << tmp.out;
}

// Flips one byte in the middle of a host file.
void FlipMiddle(const std::string& path) {
  std::string data = base::ReadFile(path).value();
  // Flipping the lowest bit always gives a different byte (0x41 becomes 0x40) and keeps the file's
  // size, so the damage can't be noticed by length alone.
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x01);
  // A failed ASSERT here leaves this helper but not the test that called it.
  ASSERT_TRUE(base::WriteFile(path, data, 0600));
}

TEST_F(RestoreCommand, VerifyChecksEveryFileAndRestoreRefusesADamagedArchive) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--all"});
  ASSERT_FALSE(archive.empty());
  auto ok = sb_.Run({"--skip-prereqs", "restore", archive, "--verify"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err << ok.out;
  EXPECT_NE(ok.out.find("Archive integro: " + archive + "\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("  Partes: config, db, s3\n"), std::string::npos) << ok.out;
  EXPECT_TRUE(sb_.Calls().empty()) << "verify changes nothing and runs nothing";

  // The same archive that was just verified is damaged in place, so the flipped byte is the one
  // difference between the two verify runs.
  FlipMiddle(sb_.HostPath(archive));
  auto bad = sb_.Run({"--skip-prereqs", "restore", archive, "--verify"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Erro: archive danificado"), std::string::npos) << bad.err;

  // With another slug on the host, a restore that went ahead in spite of the damage would show up
  // as acme.
  sb_.SeedConfig("other");
  auto refused = sb_.Run({"--skip-prereqs", "restore", archive, "--all", "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Erro: restore recusado: archive danificado"), std::string::npos) << refused.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: other"), std::string::npos);
  EXPECT_TRUE(sb_.Calls("docker").empty());
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "");
}

// An archive written by GNU tar from files put under `dir` (no manifest).
std::string PlainArchive(BackupSandbox& sb, const std::string& top, const std::map<std::string, std::string>& files) {
  // The map's keys are paths below the top directory, such as config/qor.yml; parent directories
  // are made as needed.
  for (const auto& [rel, content] : files) {
    std::string p = sb.dir() + "/plain/" + top + "/" + rel;
    (void)base::MkdirAll(base::DirName(p), 0755);
    (void)base::WriteFile(p, content, 0600);
  }
  std::string archive = sb.dir() + "/" + top + ".tar.gz";
  base::RealProcessRunner r;
  // With -C the member names start at the top directory, as in a real backup, and not at the
  // sandbox's own path.
  EXPECT_TRUE(r.Run(base::Command::Quiet({"tar", "-C", sb.dir() + "/plain", "-czf", archive, top})).ok());
  return archive;
}

TEST_F(RestoreCommand, ArchiveWhoseConfigurationDoesNotLoadRestoresNothing) {
  sb_.SeedHost();
  // One file is unreadable as YAML and the other is fine. The good .env must stay out as well,
  // which holds only if the configuration is loaded before the first file is copied.
  std::string archive =
      PlainArchive(sb_, "qor-backup-broken",
                   {{"config/qor.yml", "platform: [unterminated\n"}, {"env-config/manager/config/.env", "NEW=1\n"}});
  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--config", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("backup sem manifesto"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Erro: o qor.yml do backup nao pode ser carregado; nada foi restaurado: "), std::string::npos)
      << r.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  EXPECT_EQ(sb_.ReadHostFile("/etc/zolt/manager/config/.env"), "DB_PASSWORD=one\n");
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), "") << "nothing to undo: no safety copy";
}

TEST_F(RestoreCommand, ArchiveFromAnotherVersionAsksFirst) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  // The same archive with another version in its manifest (the manifest
  // itself carries no digest).
  std::string top = base::BaseName(archive).substr(0, base::BaseName(archive).size() - 7);
  std::string other = sb_.dir() + "/other.tar.gz";
  base::RealProcessRunner run;
  // The word after the script becomes $0, so the arguments count from there: $1 the sandbox
  // directory, $2 the backup, $3 its top directory, $4 the result. With set -e the grep ends the
  // script if sed changed nothing, so the test can't go on with an unaltered version.
  auto made = run.Run(base::Command::Collect(
      {"bash", "-c",
       "set -e; mkdir \"$1/x\"; tar -C \"$1/x\" -xzf \"$2\"; sed -i 's/\"qorctl_version\": "
       "\"[^\"]*\"/\"qorctl_version\": \"0.0.1-old\"/' "
       "\"$1/x/$3/manifest.json\"; grep -q 0.0.1-old \"$1/x/$3/manifest.json\"; tar -C \"$1/x\" -czf \"$4\" \"$3\"",
       "x", sb_.dir(), sb_.HostPath(archive), top, other}));
  ASSERT_TRUE(made.ok()) << made.err;
  sb_.SeedConfig("other");

  {
    // Two questions come in a row: the usual one, then the one about the version. A yes to the
    // first must not count for the second.
    PtySession no(sb_.CommandLine({"--skip-prereqs", "restore", other, "--config"}));
    ASSERT_TRUE(no.started());
    ASSERT_TRUE(no.WaitFor("Restaurar de " + other)) << no.out();
    no.Send("y\r");
    ASSERT_TRUE(no.WaitFor("Este backup foi criado pelo qorctl 0.0.1-old")) << no.out();
    ASSERT_TRUE(no.WaitFor("Restaurar mesmo assim")) << no.out();
    no.Send("n\r");
    EXPECT_EQ(no.Finish(), 0) << no.out();
    EXPECT_NE(no.out().find("Restauracao cancelada."), std::string::npos) << no.out();
  }
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: other"), std::string::npos);

  // The flag --yes answers the version question too, so a script isn't stopped by it.
  auto yes = sb_.Run({"--skip-prereqs", "restore", other, "--config", "--yes"});
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
}

// The archive is swapped (by rename) while the command waits at its last
// question, after the verification: what is restored is what was verified,
// never the archive put in its place, which holds a member no manifest lists.
TEST_F(RestoreCommand, AnArchiveSwappedAfterVerificationNeverReachesTheHost) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  std::string top = base::BaseName(archive).substr(0, base::BaseName(archive).size() - 7);
  // The archive from another version (so that restore asks after verifying),
  // and the same with a planted member and another qor.yml.
  std::string other = sb_.dir() + "/other.tar.gz";
  std::string evil = sb_.dir() + "/evil.tar.gz";
  base::RealProcessRunner run;
  // The order inside the script matters: $4 is packed with the old version alone, then the planted
  // file and the evil slug are added to the same tree and packed as $5. If sed had not changed the
  // version, the wait for the second question would fail.
  auto made = run.Run(base::Command::Collect(
      {"bash", "-c",
       "set -e; mkdir \"$1/x\"; tar -C \"$1/x\" -xzf \"$2\"; sed -i 's/\"qorctl_version\": "
       "\"[^\"]*\"/\"qorctl_version\": \"0.0.1-old\"/' \"$1/x/$3/manifest.json\"; tar -C \"$1/x\" -czf \"$4\" \"$3\"; "
       "echo planted > \"$1/x/$3/env-config/manager/config/planted\"; "
       "sed -i 's/slug: acme/slug: evil/' \"$1/x/$3/config/qor.yml\"; tar -C \"$1/x\" -czf \"$5\" \"$3\"",
       "x", sb_.dir(), sb_.HostPath(archive), top, other, evil}));
  ASSERT_TRUE(made.ok()) << made.err;
  sb_.SeedConfig("other");

  PtySession s(sb_.CommandLine({"--skip-prereqs", "restore", other, "--config"}));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("Restaurar de " + other)) << s.out();
  s.Send("y\r");
  ASSERT_TRUE(s.WaitFor("Restaurar mesmo assim")) << s.out();
  // The second question depends on the manifest, so by now the archive has been read. The rename
  // puts the other file under the same path in one step; opening that path again from here on
  // would give the planted content.
  ASSERT_EQ(::rename(evil.c_str(), other.c_str()), 0);
  s.Send("y\r");
  EXPECT_EQ(s.Finish(), 0) << s.out();
  // Three slugs tell the outcomes apart: other means nothing was restored, evil that the swapped
  // archive was read, and acme that the verified content was used.
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos) << "the verified content";
  EXPECT_FALSE(base::PathExists(sb_.HostPath("/etc/zolt/manager/config/planted")));
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "");
}

// A member that declares a terabyte of holes in an archive of a few hundred
// bytes: refused at once, by --verify and by a restore, nothing changed.
TEST_F(RestoreCommand, ASparseMemberIsRefusedAtOnce) {
  sb_.SeedHost();
  std::string archive = sb_.dir() + "/sparse.tar.gz";
  base::RealProcessRunner run;
  // truncate makes a file that is one large hole and printf adds a single real byte at its end.
  // With --sparse tar stores a map of the data and not the zeros, so the archive stays tiny.
  auto made = run.Run(base::Command::Collect(
      {"bash", "-c",
       "set -e; mkdir -p \"$1/sp/qor-backup-x/config\"; truncate -s 1T \"$1/sp/qor-backup-x/config/qor.yml\"; printf x "
       ">> \"$1/sp/qor-backup-x/config/qor.yml\"; "
       "tar -C \"$1/sp\" --sparse -czf \"$2\" qor-backup-x",
       "x", sb_.dir(), archive}));
  ASSERT_TRUE(made.ok()) << made.err;
  // Makes sure tar really stored the hole as a hole; otherwise the test would not be about a
  // sparse member.
  ASSERT_LT(base::ReadFile(archive).value().size(), 4096u);
  auto start = std::chrono::steady_clock::now();
  auto v = sb_.Run({"--skip-prereqs", "restore", archive, "--verify"});
  EXPECT_EQ(v.exit_code, 1);
  EXPECT_NE(v.err.find("Erro: archive danificado: lendo " + archive +
                       ": membro esparso ou incompleto recusado: qor-backup-x/config/qor.yml\n"),
            std::string::npos)
      << v.err;
  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--all", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: restore recusado: archive danificado: "), std::string::npos) << r.err;
  // The limit covers the verify and the restore together. Expanding a terabyte of zeros would take
  // far longer, so this tells refusal by header from refusal after reading. The steady clock isn't
  // moved by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: acme"), std::string::npos);
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "");
  EXPECT_TRUE(sb_.Calls("docker").empty());
}

TEST_F(RestoreCommand, FullFileSystemLeavesTheOldConfigurationWhole) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  sb_.SeedConfig("other");
  std::string before = sb_.ReadHostFile("/opt/qor/etc/qor.yml");
  // /opt/qor/etc becomes a small tmpfs holding the same files, then full.
  const std::string script =
      "set -e\n"
      "cp -a /opt/qor/etc /opt/qor/etc-seed\n"
      "mount -t tmpfs -o size=256k tmpfs /opt/qor/etc\n"
      "cp -a /opt/qor/etc-seed/. /opt/qor/etc/\n"
      "cat /dev/zero > /opt/qor/etc/fill 2>/dev/null || true\n"
      "set +e\n"
      "\"$@\"; rc=$?\n"
      "cat /opt/qor/etc/qor.yml > /opt/qor/after-qor.yml\n"
      "LC_ALL=C ls -A /opt/qor/etc > /opt/qor/after-ls\n"
      "exit $rc\n";
  // The script gets the real command as "$@". It turns set -e off before running it, because a
  // failing restore would otherwise end the script before the results are copied out of the tmpfs,
  // and it then passes on the command's own status.
  auto r =
      sb_.RunArgv(sb_.WrappedCommandLine({"--skip-prereqs", "restore", archive, "--config", "--yes"}, script, "x"));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(sb_.ReadHostFile("/opt/qor/after-qor.yml"), before) << "the old file is intact";
  std::string listing = sb_.ReadHostFile("/opt/qor/after-ls");
  EXPECT_NE(listing.find("qor.yml\n"), std::string::npos) << listing;
  // The configuration's own name has no leading dot, so this pattern matches a leftover temporary
  // file and not qor.yml itself.
  EXPECT_EQ(listing.find(".qor.yml."), std::string::npos) << "no temporary file left: " << listing;
  EXPECT_EQ(sb_.HostListing("/opt/qor/tmp"), "");
}

TEST_F(RestoreCommand, ExtractionNeedsRoomFirst) {
  sb_.SeedHost();
  base::RealProcessRunner run;
  // Two million bytes in the backup against a tmpfs of 512 KiB (524,288 bytes) in the script
  // below: extraction cannot fit. Random data also keeps the archive itself from shrinking.
  ASSERT_TRUE(run.Run(base::Command::Quiet({"bash", "-c", "head -c 2000000 /dev/urandom > \"$0\"",
                                            sb_.HostPath("/etc/zolt/manager/config/blob")}))
                  .ok());
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  sb_.SeedConfig("other");
  const std::string script =
      "set -e\nmkdir -p /opt/qor/tmp\nmount -t tmpfs -o size=512k tmpfs /opt/qor/tmp\nexec \"$@\"\n";
  // The tmpfs is mounted over the extraction directory before the command starts. Here exec
  // replaces the shell, so the status is the command's own and nothing has to be copied out
  // afterwards.
  auto r =
      sb_.RunArgv(sb_.WrappedCommandLine({"--skip-prereqs", "restore", archive, "--config", "--yes"}, script, "x"));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Erro: espaco insuficiente em /opt/qor/tmp para extrair o backup: necessarios "),
            std::string::npos)
      << r.err;
  // The space is checked before extraction, so the host keeps the slug it had.
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: other"), std::string::npos);
}

}  // namespace
}  // namespace qor::testing

namespace qor::testing {
namespace {

TEST_F(RestoreCommand, PartsTheArchiveDoesNotHoldAreNamed) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config"});
  ASSERT_FALSE(archive.empty());
  // Asking for --all means what the archive has: missing parts are named before and after the
  // restore, and the status is still 0.
  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--all", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("O backup nao contem databases, S3/MinIO: essas partes nao serao restauradas.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nRestaurado: configuracao\nNao restaurado, ausente do backup: databases, S3/MinIO\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(sb_.Calls("docker").empty()) << "no database or bucket touched";
}

TEST_F(RestoreCommand, ArchiveWithoutManifestCannotBeVerifiedButStillRestores) {
  sb_.SeedHost();
  // A configuration that loads, made by the program's own Marshal, so that the missing manifest is
  // the one thing out of the ordinary. Verifying needs the manifest and fails; restoring goes on
  // but says that nothing was checked.
  std::string archive =
      PlainArchive(sb_, "qor-backup-old", {{"config/qor.yml", config::Marshal(BackupTestConfig("oldslug")).value()}});
  auto v = sb_.Run({"--skip-prereqs", "restore", archive, "--verify"});
  EXPECT_EQ(v.exit_code, 1) << v.out;
  EXPECT_EQ(v.out.find("Archive integro"), std::string::npos) << v.out;
  EXPECT_NE(v.err.find("Erro: o archive nao tem manifesto (backup anterior a esta versao): a integridade dos "
                       "arquivos nao pode ser verificada\n"),
            std::string::npos)
      << v.err;

  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--config", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Aviso: backup sem manifesto"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Backup sem manifesto: a integridade dos arquivos nao foi conferida.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: oldslug"), std::string::npos);
}

TEST_F(RestoreCommand, VerifyJsonSaysWhatWasCheckedAndWhatFailed) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--all"});
  ASSERT_FALSE(archive.empty());
  std::string noManifest = PlainArchive(sb_, "qor-backup-old", {{"config/qor.yml", "x: 1\n"}});
  std::string damaged = sb_.dir() + "/damaged.tar.gz";
  base::RealProcessRunner run;
  // The damage is done to a copy, because the intact archive is used again by the first case and
  // by the runs after the loop.
  ASSERT_TRUE(run.Run(base::Command::Quiet({"cp", sb_.HostPath(archive), damaged})).ok());
  FlipMiddle(damaged);

  // The checks are expected in order and end at the first failure: a damaged archive reports
  // "archive" alone, and one without a manifest never gets to "files".
  struct Case {
    std::string archive;
    int exit;
    std::vector<std::pair<std::string, bool>> checks;
  } cases[] = {
      {archive, 0, {{"archive", true}, {"manifest", true}, {"files", true}}},
      {noManifest, 1, {{"archive", true}, {"manifest", false}}},
      {damaged, 1, {{"archive", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto r = sb_.Run({"--skip-prereqs", "restore", c.archive, "--verify", "--json"});
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // With false as the last argument a parse error gives a discarded value and not an exception;
    // it isn't an object, so the next line catches it and prints the output.
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "one JSON document on stdout: " << r.out;
    EXPECT_EQ(doc["ok"], c.exit == 0);
    EXPECT_EQ(doc["archive"], c.archive);
    std::vector<std::pair<std::string, bool>> checks;
    for (const auto& k : doc["checks"]) checks.emplace_back(k["id"].get<std::string>(), k["ok"].get<bool>());
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(doc.contains("error"), c.exit != 0) << r.out;
    if (c.exit != 0) {
      EXPECT_NE(r.err.find("Erro: "), std::string::npos) << "the error is on stderr as well";
    }
  }
  auto good = nlohmann::json::parse(sb_.Run({"--skip-prereqs", "restore", archive, "--verify", "--json"}).out);
  // A list of plain strings becomes a JSON array. In the error check further down, pairs that
  // begin with a string become an object.
  EXPECT_EQ(good["manifest"]["parts"], nlohmann::json({"config", "db", "s3"}));
  // Index 2 is the "files" check, the third in the order tested above.
  EXPECT_EQ(good["checks"][2]["problems"], nlohmann::json::array());
  EXPECT_GT(good["files"].get<int>(), 5);

  auto misuse = sb_.Run({"--skip-prereqs", "restore", archive, "--all", "--json", "--yes"});
  EXPECT_EQ(misuse.exit_code, 1);
  auto err = nlohmann::json::parse(misuse.out, nullptr, false);
  ASSERT_TRUE(err.is_object()) << misuse.out;
  // Even a wrong use of --json answers with a JSON document, so a caller that parses standard
  // output gets the reason in the form it asked for.
  EXPECT_EQ(err, nlohmann::json({{"ok", false}, {"error", "--json so vale junto com --verify"}}));
}

TEST_F(RestoreCommand, DryRunShowsThePlanAndChangesNothing) {
  sb_.SeedHost();
  std::string archive = TakeBackup({"--config", "--db"});
  ASSERT_FALSE(archive.empty());
  sb_.SeedConfig("other");
  // Neither --yes nor an answer is given and the command still succeeds, so a dry run asks for no
  // confirmation. The archive was made without --s3, so the plan must leave that part out although
  // --all was asked for.
  auto r = sb_.Run({"--skip-prereqs", "restore", archive, "--all", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Seriam restaurados: configuracao, databases\n"
                       "  O backup nao contem S3/MinIO: essas partes nao serao restauradas.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("uma copia de seguranca do estado atual em /opt/qor/bkp"), std::string::npos) << r.out;
  EXPECT_NE(sb_.ReadHostFile("/opt/qor/etc/qor.yml").find("slug: other"), std::string::npos);
  EXPECT_TRUE(sb_.Calls("docker").empty());
  // The plan mentions a safety copy, but the directory still lists only the archive itself.
  EXPECT_EQ(sb_.HostListing("/opt/qor/bkp"), base::BaseName(archive) + "\n");

  // When none of the requested parts is in the archive the dry run fails, unlike the run above,
  // where two of the three were there.
  auto missing = sb_.Run({"--skip-prereqs", "restore", archive, "--s3", "--dry-run"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Erro: o backup nao contem S3/MinIO; o restore nao restauraria nada"), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace qor::testing
