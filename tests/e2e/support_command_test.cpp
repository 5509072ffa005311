/*
 * Runs the `support` command in a sandbox and checks the archive it leaves behind, as well as what
 * it prints on the way. Most checks follow one path: run the command, take the archive's name from
 * its output with a regular expression, map that name to the host with HostPath, and read single
 * members with the real tar. The archive must therefore be found in the output before anything
 * else can be checked. One test uses a pseudo-terminal instead, since the spinner's frames matter
 * there.
 */
#include <gtest/gtest.h>

#include <regex>

#include "backup_fixture.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "pty_session.hpp"

namespace qor::testing {
namespace {

TEST(SupportCommand, BundleIsWrittenToTheWorkArea) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  BackupSandbox sb;
  sb.SeedHost();
  auto r = sb.Run({"--skip-prereqs", "support"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // The match holds iterators into r.out, so r must outlive m. A failed match stops the test here,
  // because the archive's name is needed below.
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("\033\\[32m✓\033\\[0m Arquivo gerado: (/opt/qor/tmp/qor-support-\\d{8}-\\d{6}\\.tar\\.gz)\n"
                 "\nEnvie este arquivo para o suporte tecnico\\.\n")))
      << r.out;
  std::string archive = m[1].str();
  // Cuts the 13 characters of "/opt/qor/tmp/" from the front and the 7 of ".tar.gz" from the end.
  // What is left, such as qor-support-12345678-123456, is the directory that the members sit under
  // in the archive.
  std::string base = archive.substr(13, archive.size() - 13 - 7);
  base::RealProcessRunner run;
  auto cfg =
      run.Run(base::Command::Collect({"tar", "-xzOf", sb.HostPath(archive), base + "/qor-config-sanitized.yml"}));
  ASSERT_TRUE(cfg.ok()) << cfg.err;
  EXPECT_NE(cfg.out.find("secret_key: \"********\""), std::string::npos) << cfg.out;
  EXPECT_EQ(cfg.out.find("pecial"), std::string::npos) << cfg.out;
  auto unit =
      run.Run(base::Command::Collect({"tar", "-xzOf", sb.HostPath(archive), base + "/qor-manager-systemd.txt"}));
  EXPECT_EQ(unit.out, "status of qor-manager.service\n");
  auto calls = sb.Calls("docker");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "docker logs --tail 500 alert-report"), calls.end());
}

TEST(SupportCommand, AnalysisOpensTheBundle) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  BackupSandbox sb;
  sb.SeedHost();
  auto r = sb.Run({"--skip-prereqs", "support"}, "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Under NO_COLOR nothing but plain text, on either stream.
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Arquivo gerado: (\\S+)\n"))) << r.out;
  const std::string archive = m[1].str();
  base::RealProcessRunner run;
  auto list = run.Run(base::Command::Collect({"tar", "-tzf", sb.HostPath(archive)}));
  ASSERT_TRUE(list.ok()) << list.err;
  auto names = base::SplitLines(list.out);
  // Guards the indexes 1 and 2 below. The position is part of the check: the two analysis files
  // must come straight after the first entry.
  ASSERT_GE(names.size(), 3u);
  EXPECT_TRUE(names[1].ends_with("/00-analise.txt")) << list.out;
  EXPECT_TRUE(names[2].ends_with("/01-analise.json")) << list.out;
  auto text = run.Run(base::Command::Collect({"tar", "-xzOf", sb.HostPath(archive), names[1]}));
  EXPECT_EQ(text.out.rfind("Analise do ambiente QOR\n", 0), 0u) << text.out;
  // The arguments after the script become $0 and $1, so the shell never parses the paths as code.
  // The pipeline's exit code is that of jq, which also succeeds on empty input; the count of three
  // lines below catches a tar that gave nothing.
  auto jq = run.Run(base::Command::Collect(
      {"bash", "-c", "tar -xzOf \"$0\" \"$1\" | jq -r '.versions.qorctl, (.containers | type), (.log_errors | type)'",
       sb.HostPath(archive), names[2]}));
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  auto fields = base::SplitLines(jq.out);
  ASSERT_EQ(fields.size(), 3u) << jq.out;
  EXPECT_FALSE(fields[0].empty());
  EXPECT_EQ(fields[1], "array");
  EXPECT_EQ(fields[2], "object");
}

// At a terminal, with debug records on: each record starts on a line of its
// own, the spinner's frame erased before it.
TEST(SupportCommand, LogRecordsNeverLandInsideTheSpinnersLine) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  BackupSandbox sb;
  sb.SeedHost();
  // Slow enough logs that frames are drawn between the records.
  sb.AddFake("docker", "[ \"$1\" = logs ] && sleep 0.15; exit 0");
  PtySession s(sb.CommandLine({"--skip-prereqs", "-v", "support"}));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("Envie este arquivo para o suporte tecnico.")) << s.out();
  const std::string out = s.out();
  size_t records = 0, framed = 0;
  // Visits each "time=" in the terminal's raw bytes and looks at what stands just before it.
  for (size_t at = out.find("time="); at != std::string::npos; at = out.find("time=", at + 1)) {
    ++records;
    const bool lineStart = at == 0 || out[at - 1] == '\n';
    // The erase sequence is four bytes: carriage return, escape, "[" and "K". The test on `at`
    // comes first so that at - 4 cannot wrap below zero.
    const bool erased = at >= 4 && out.compare(at - 4, 4, "\r\033[K") == 0;
    EXPECT_TRUE(lineStart || erased) << "record inside a line at " << at << ":\n"
                                     << out.substr(at > 80 ? at - 80 : 0, 160);
    framed += erased ? 1 : 0;
  }
  // Without these two lower bounds the loop would pass on output that has no records, or none that
  // met a drawn frame.
  EXPECT_GT(records, 5u) << out;
  EXPECT_GT(framed, 0u) << "no record came while a frame was drawn:\n" << out;
  EXPECT_NE(out.find("Coletando informacoes de suporte..."), std::string::npos) << out;
}

// A host without a configuration (an install that stopped early) still gets
// its bundle; the analysis says what was missing.
TEST(SupportCommand, MissingConfigurationIsNamedInTheBundle) {
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  BackupSandbox sb;
  // SeedHost is not called here, unlike in the other tests; that is what leaves the host without a
  // configuration. The command must still exit with 0.
  auto r = sb.Run({"--skip-prereqs", "support"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Arquivo gerado: (\\S+)\n"))) << r.out;
  base::RealProcessRunner run;
  // The directory in the archive carries a timestamp, so tar matches the member by pattern. The
  // single quotes keep the shell from expanding it.
  auto text = run.Run(base::Command::Collect(
      {"bash", "-c", "tar -xzOf \"$0\" --wildcards '*/00-analise.txt'", sb.HostPath(m[1].str())}));
  ASSERT_TRUE(text.ok()) << text.err;
  EXPECT_NE(text.out.find("\nNao foi possivel obter\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  configuracao: arquivo de configuracao nao encontrado: /opt/qor/etc/qor.yml\n"),
            std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace qor::testing
