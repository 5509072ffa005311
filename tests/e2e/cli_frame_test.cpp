/*
 * Runs the qorctl binary in a sandbox and checks what surrounds a command's own work: argument
 * rules, typo suggestions, the install hint, help, version, debug records and shell completion.
 * The tests compare exit code, standard output and standard error, often as whole strings, so a
 * stray line fails them. gtest builds a new CliFrame, and with it a new Sandbox, for each test, so
 * a test first writes the configuration or adds the fake programs it depends on. Where a
 * configuration file is left out, its absence is part of what is tested.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/process.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

// Starts with a newline because it is appended to an error line that already ends in one, which
// gives the blank line between the two.
const std::string kHint = "\nExecute 'qorctl install' para configurar a plataforma.\n";
const std::string kConfig = "/opt/qor/etc/qor.yml";

class CliFrame : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests use sb without asking
  // again.
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
  }
  // A configuration file present, so no install hint is due.
  void seedConfig() { sb.WriteHostFile(kConfig, "version: \"1.0\"\n", 0600); }

  // Runs qorctl in the sandbox as the unprivileged user nobody.
  RunResult runAsNobody(const std::vector<std::string>& args) {
    // Supplementary groups are cleared as well, because setpriv demands a choice about them when
    // the group id changes.
    auto argv = sb.CommandLineVia({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, args);
    auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
    return {out.exit_code, out.out, out.err};
  }

  Sandbox sb;
};

TEST_F(CliFrame, ArgumentRuleIsCheckedBeforeTheGateEvenForANonRootUser) {
  if (base::FindExecutable("setpriv").empty()) GTEST_SKIP() << "setpriv not installed";
  seedConfig();
  // A run that needs nothing from the host shows whether this user can execute the binary at all.
  // Without it, a permission problem of the build directory would look like a broken argument
  // rule.
  auto probe = runAsNobody({"version"});
  if (probe.exit_code != 0) GTEST_SKIP() << "the binary is not reachable by nobody: " << probe.err;

  auto r = runAsNobody({"status", "a", "b"});
  EXPECT_EQ(r.exit_code, 1);
  // Compared in full, so a refusal for lack of privileges, before or after the usage text, would
  // fail here.
  EXPECT_EQ(r.err,
            "Erro: aceita no maximo 1 argumento, recebeu 2\nUso: qorctl status [stack] [flags]\n"
            "Veja 'qorctl status --help'.\n");
  EXPECT_EQ(r.out, "");

  // The same command with a valid line does reach the gate, which refuses nobody.
  auto gated = runAsNobody({"status"});
  EXPECT_EQ(gated.exit_code, 1);
  // rfind with position 0 tries the start of the string alone, so a result of 0 means "begins
  // with". The missing word "argumento" then shows that this refusal is not the argument rule
  // again.
  EXPECT_EQ(gated.err.rfind("Erro: ", 0), 0u) << gated.err;
  EXPECT_EQ(gated.err.find("argumento"), std::string::npos) << gated.err;
}

// With no configuration file, a mistyped line says only what is wrong with
// it; the install hint comes with the failures the missing file causes.
TEST_F(CliFrame, InstallHintOnlyWhenTheMissingConfigIsTheCause) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each line breaks another rule: a maximum, a command name, an option name, an exact count and a
  // minimum. Only the words after the command path count, so "config set so-uma" has 1 of 2.
  const std::vector<Case> cases = {
      {{"status", "a", "b"}, "aceita no maximo 1 argumento, recebeu 2"},
      {{"nada"}, "comando desconhecido \"nada\" para \"qorctl\""},
      {{"status", "--nada"}, "opcao desconhecida: --nada"},
      {{"config", "set", "so-uma"}, "espera 2 argumentos, recebeu 1"},
      {{"logs"}, "precisa de pelo menos 1 argumento, recebeu 0"},
  };
  for (const auto& c : cases) {
    // No configuration was written, so a line checked too late would run into the missing file and
    // bring the hint along.
    auto r = sb.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    // The usage follows on standard error; no install hint.
    EXPECT_TRUE(r.err.starts_with("Erro: " + c.error + "\nUso: qorctl ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" --help'.\n")) << r.err;
    EXPECT_EQ(r.err.find("qorctl install"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args.front();
  }
  // The path given with --config is one the test never writes, so the missing file is the failure
  // to be reported.
  auto show = sb.Run({"--skip-prereqs", "config", "show", "--config", "/opt/qor/etc/outro.yml"});
  EXPECT_EQ(show.exit_code, 1);
  // The config commands point to config init, which starts the file.
  EXPECT_EQ(show.err,
            "Erro: arquivo de configuracao nao encontrado: /opt/qor/etc/outro.yml\n\n"
            "Execute 'qorctl config init [componente]' para criar a configuracao com os valores padrao\n"
            "(ou 'qorctl install' para o assistente).\n");
  auto status = sb.Run({"--skip-prereqs", "status", "--config", "/opt/qor/etc/outro.yml"});
  EXPECT_EQ(status.err,
            "Erro: carregando config: arquivo de configuracao nao encontrado: /opt/qor/etc/outro.yml\n" + kHint);
}

// A mistyped command or stack word: the error, then the nearest known word.
TEST_F(CliFrame, TyposOfferTheNearestWord) {
  seedConfig();
  auto r = sb.Run({"instal"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Erro: comando desconhecido \"instal\" para \"qorctl\"\nVoce quis dizer \"install\"?\n"
            "Uso: qorctl [command]\nVeja 'qorctl --help'.\n");
  EXPECT_EQ(r.out, "");

  // A complete configuration, so that the word is what fails.
  config::Config cfg = config::NewDefault();
  cfg.Crypt.Key = "k3yForTheSandboxOnly0123456789ab";
  auto text = config::Marshal(cfg);
  // Stops the test here, since the next line dereferences the result.
  ASSERT_TRUE(text);
  // Replaces the one-line file that seedConfig wrote at the same path.
  sb.WriteHostFile(kConfig, *text, 0600);
  r = sb.Run({"--skip-prereqs", "start", "manger"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Erro: servico desconhecido: manger\n", 0), 0u) << r.err;
  const std::string hint = "\nVoce quis dizer \"manager\"?\n";
  // The subtraction below is unsigned: with output shorter than the hint it would wrap to a huge
  // position and substr would throw.
  ASSERT_GE(r.err.size(), hint.size());
  EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
}

// What an operator mistypes is answered in Portuguese, with the usage line,
// before anything runs: no gate, no banner, nothing on the host.
TEST_F(CliFrame, MistypedLinesSayWhatIsWrongAndHowToWriteThem) {
  sb.AddFake("docker");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last line has a valid number of arguments and fails on the component's name instead, so
  // the list of components comes before the suggestion and the usage.
  for (const auto& c : std::vector<Case>{
           {{"restore"},
            "Erro: espera 1 argumento, recebeu 0\nUso: qorctl restore <arquivo> [flags]\n"
            "Veja 'qorctl restore --help'.\n"},
           {{"config", "get"},
            "Erro: espera 1 argumento, recebeu 0\nUso: qorctl config get KEY [flags]\n"
            "Veja 'qorctl config get --help'.\n"},
           {{"logs", "manager", "--tail"},
            "Erro: a opcao --tail precisa de um valor\n"
            "Uso: qorctl logs <stack> [service...] [flags]\n"
            "Veja 'qorctl logs --help'.\n"},
           {{"install", "fulll"},
            "Erro: componente desconhecido: 'fulll'\nComponentes disponiveis: full, manager, worker-agent, "
            "alert-report, database, s3\nVoce quis dizer \"full\"?\nUso: qorctl install [componente] [flags]\n"
            "Veja 'qorctl install --help'.\n"},
       }) {
    auto r = sb.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "no banner, no usage on standard output";
  }
  // Checked after the loop, so one look covers all the lines above. No configuration was written
  // either, so an existing /opt/qor would have been made by one of these runs.
  EXPECT_TRUE(sb.Calls().empty()) << "the gate never ran";
  EXPECT_FALSE(sb.HostExists("/opt/qor"));
}

// --version prints what the version command prints, and leaves nothing behind.
TEST_F(CliFrame, VersionFlagPrintsTheVersion) {
  auto flag = sb.Run({"--version"});
  EXPECT_EQ(flag.exit_code, 0) << flag.err;
  EXPECT_EQ(flag.err, "");
  EXPECT_EQ(flag.out, sb.Run({"version"}).out);
  // regex_match must cover the whole output: one line, any version without blanks and exactly
  // seven lowercase hex digits, as in "qorctl 1.2 (commit: 0a1b2c3)".
  EXPECT_TRUE(std::regex_match(flag.out, std::regex(R"(qorctl \S+ \(commit: [0-9a-f]{7}\)\n)"))) << flag.out;
  EXPECT_FALSE(sb.HostExists("/opt/qor"));
}

// A backup archive that is not there is said to be missing, whatever is asked of it.
TEST_F(CliFrame, MissingArchiveIsReportedAsMissing) {
  seedConfig();
  sb.AddFake("docker");
  // Together with the configuration and the fake docker this gives restore a plausible host, so
  // that the archive is what it fails on.
  sb.WriteHostFile("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  // Checking, a dry run and a real restore must all give the same answer.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"restore", "/opt/qor/bkp/nao-existe.tar.gz", "--verify"},
           {"restore", "/opt/qor/bkp/nao-existe.tar.gz", "--all", "--dry-run"},
           {"restore", "/opt/qor/bkp/nao-existe.tar.gz", "--all", "--yes"},
       }) {
    auto r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_NE(r.err.find("Erro: arquivo de backup nao encontrado: /opt/qor/bkp/nao-existe.tar.gz\n"), std::string::npos)
        << r.err;
    // "danificado" would call the archive damaged, which is a different finding from an absent
    // one.
    EXPECT_EQ(r.err.find("danificado"), std::string::npos) << r.err;
  }
  // With --json the error is expected on standard output as a field, while the exit code still
  // tells of the failure.
  auto json = sb.Run({"restore", "/opt/qor/bkp/nao-existe.tar.gz", "--verify", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_NE(json.out.find("\"error\": \"arquivo de backup nao encontrado: /opt/qor/bkp/nao-existe.tar.gz\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"ok\": false"), std::string::npos) << json.out;
}

TEST_F(CliFrame, VersionWithAMissingConfigPrintsNoHint) {
  auto r = sb.Run({"version", "--config", "/opt/qor/etc/nao-existe.yml"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(qorctl \S+ \(commit: [0-9a-f]{7}\)\n)"))) << r.out;
  // Nothing was created on the way.
  EXPECT_FALSE(sb.HostExists("/opt/qor"));
}

TEST_F(CliFrame, HelpSucceedsWithoutHostChecks) {
  // The element type is deduced from the first entry, as a nested brace list has no type of its
  // own. That entry is also a case: qorctl without arguments.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"help", "backup"}, {"config"}, {"status", "-h"}}) {
    auto r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage:\n  qorctl"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(sb.Calls().empty()) << "no outside program runs for help";
}

TEST_F(CliFrame, VerboseLetsDebugRecordsThrough) {
  auto quiet = sb.Run({"version"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");

  auto loud = sb.Run({"-v", "version"});
  EXPECT_EQ(loud.exit_code, 0);
  EXPECT_EQ(loud.out, quiet.out);
  // The time has milliseconds and either Z or an offset. The recorded command is "qorctl version",
  // without the -v. regex_search lets other records stand around this one.
  std::regex record(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=DEBUG msg="executando comando" command="qorctl version"\n)");
  EXPECT_TRUE(std::regex_search(loud.err, record)) << loud.err;
}

TEST_F(CliFrame, CompletionScriptFromTheBinaryWorksInBash) {
  auto r = sb.Run({"completion", "bash"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  sb.WriteHostFile("/opt/qorctl.bash", r.out);
  // This bash runs outside the sandbox, hence HostPath. The word after the -c script becomes $0,
  // the file to source. COMP_CWORD=2 points at the empty third word, so _qorctl is asked for
  // everything that may follow "restart".
  std::vector<std::string> argv = {"bash", "--norc", "-c",
                                   "source \"$0\"; COMP_WORDS=(qorctl restart ''); COMP_CWORD=2; _qorctl; "
                                   "echo \"${COMPREPLY[*]}\"",
                                   sb.HostPath("/opt/qorctl.bash")};
  auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "manager worker-agent alert-report database s3 all\n");
}

}  // namespace
}  // namespace qor::testing
