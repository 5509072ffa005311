#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "cmd/root.hpp"
#include "config/config.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

using qor::testing::FakeTerminal;
using qor::testing::TempDir;

const std::vector<std::string> kServiceWords = {"manager", "worker-agent", "alert-report", "database", "s3", "all"};
const std::vector<std::string> kStackWords = {"manager", "worker-agent", "alert-report", "database", "s3"};

std::string script(const std::string& shell) {
  qor::testing::FakeContext fc;
  FakeTerminal& term = fc.term;
  Actions a;
  bool gated = false;
  a.gate = [&gated](Context&, const GateRequest&) {
    gated = true;
    return Status{};
  };
  auto st = Execute(fc.ctx, {"completion", shell}, a);
  EXPECT_TRUE(st.has_value()) << term.Err();
  EXPECT_FALSE(gated) << "printing a script needs no host checks";
  return term.Out();
}

// A shell with the generated script loaded, asked for candidates.
class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFile(dir / "qorctl.bash", script("bash"), 0644).has_value());
    ASSERT_TRUE(base::MkdirAll(dir / "work", 0755).has_value());
    ASSERT_TRUE(base::WriteFile(dir / "work/arquivo-backup.tar.gz", "x", 0644).has_value());
  }

  // Candidates bash offers for the line; the last word is the one completed.
  std::vector<std::string> bash(std::vector<std::string> words) {
    std::vector<std::string> argv = {"bash",
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     "source \"$0\" || exit 9; cd \"$1\" || exit 8; shift; COMP_WORDS=(\"$@\"); "
                                     "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=(); _qorctl; "
                                     "for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done",
                                     dir / "qorctl.bash",
                                     dir / "work"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    return base::SplitLines(out.out);
  }

  TempDir dir;
};

TEST_F(ShellCompletion, BashCompletesCommands) {
  auto all = bash({"qorctl", ""});
  EXPECT_EQ(all, (std::vector<std::string>{"apply",   "backup", "check",   "config",  "generate", "help",   "images",
                                           "install", "logs",   "nodes",   "restart", "restore",  "scale",  "start",
                                           "status",  "stop",   "support", "update",  "upgrade",  "version"}));
  EXPECT_EQ(bash({"qorctl", "st"}), (std::vector<std::string>{"start", "status", "stop"}));
  EXPECT_EQ(bash({"qorctl", "config", ""}), (std::vector<std::string>{"get", "init", "set", "show"}));
  EXPECT_EQ(bash({"qorctl", "-v", "--config", "/x", "config", "s"}), (std::vector<std::string>{"set", "show"}));
  EXPECT_EQ(bash({"qorctl", "nodes", "l"}), std::vector<std::string>{"label"});
  EXPECT_EQ(bash({"qorctl", "nodes", "label", "qor-b", ""}), (std::vector<std::string>{"worker", "worker-data"}));
  EXPECT_EQ(bash({"qorctl", "config", "set", "platform.o"}), std::vector<std::string>{"platform.orchestrator"});
  EXPECT_EQ(bash({"qorctl", "config", "get", "worker.r"}), std::vector<std::string>{"worker.replicas"});
}

TEST_F(ShellCompletion, BashCompletesServiceWordsWithoutFileNames) {
  for (const char* cmd : {"start", "stop", "restart", "backup"}) {
    EXPECT_EQ(bash({"qorctl", cmd, ""}), kServiceWords) << cmd;
    EXPECT_EQ(bash({"qorctl", cmd, "manager", ""}), std::vector<std::string>{}) << cmd << ": one argument at most";
    EXPECT_EQ(bash({"qorctl", cmd, "arq"}), std::vector<std::string>{}) << cmd << ": never file names";
  }
  EXPECT_EQ(bash({"qorctl", "start", "w"}), std::vector<std::string>{"worker-agent"});
  // An option value is not an argument; backup's own --config takes no value.
  EXPECT_EQ(bash({"qorctl", "backup", "--output", "/mnt", ""}), kServiceWords);
  EXPECT_EQ(bash({"qorctl", "backup", "--config", ""}), kServiceWords);
  EXPECT_EQ(bash({"qorctl", "--config", "/etc/x.yml", "start", ""}), kServiceWords);
}

// Stack names, install's components and config set's keys, each at its own
// position of the line.
TEST_F(ShellCompletion, BashCompletesStacksComponentsAndKeys) {
  for (const char* cmd : {"status", "logs", "upgrade"}) {
    auto words = kStackWords;
    if (std::string(cmd) == "status") words.emplace_back("all");  // as start takes it
    EXPECT_EQ(bash({"qorctl", cmd, ""}), words) << cmd;
    EXPECT_EQ(bash({"qorctl", cmd, "manager", ""}), std::vector<std::string>{}) << cmd;
  }
  EXPECT_EQ(bash({"qorctl", "logs", "--since", "10m", "a"}), std::vector<std::string>{"alert-report"});
  auto install = kStackWords;
  install.insert(install.begin(), "full");
  EXPECT_EQ(bash({"qorctl", "install", ""}), install);
  EXPECT_EQ(bash({"qorctl", "install", "f"}), std::vector<std::string>{"full"});

  EXPECT_EQ(bash({"qorctl", "config", "set", ""}), config::SettableKeys());
  EXPECT_EQ(bash({"qorctl", "config", "set", "manager.t"}), std::vector<std::string>{"manager.threads"});
  EXPECT_EQ(bash({"qorctl", "config", "set", "services.alert_redis.p"}),
            (std::vector<std::string>{"services.alert_redis.port", "services.alert_redis.password"}));
  EXPECT_EQ(bash({"qorctl", "config", "set", "manager.threads", ""}), std::vector<std::string>{})
      << "the value is the operator's";
  EXPECT_EQ(bash({"qorctl", "config", "show", ""}), std::vector<std::string>{});
}

TEST_F(ShellCompletion, BashCompletesOptionsPerCommand) {
  EXPECT_EQ(bash({"qorctl", "logs", "--"}),
            (std::vector<std::string>{"--config", "--follow", "--help", "--quiet", "--since", "--skip-prereqs",
                                      "--tail", "--verbose", "--version"}));
  EXPECT_EQ(bash({"qorctl", "backup", "--c"}), std::vector<std::string>{"--config"});
  EXPECT_EQ(bash({"qorctl", "-"}), (std::vector<std::string>{"--config", "--help", "--quiet", "--skip-prereqs",
                                                             "--verbose", "--version", "-h", "-q", "-v"}));
}

TEST_F(ShellCompletion, BashOffersFileNamesOnlyWhereAPathIsExpected) {
  EXPECT_EQ(bash({"qorctl", "restore", "arq"}), std::vector<std::string>{"arquivo-backup.tar.gz"});
  EXPECT_EQ(bash({"qorctl", "--config", "arq"}), std::vector<std::string>{"arquivo-backup.tar.gz"});
  EXPECT_EQ(bash({"qorctl", "backup", "--output", "arq"}), std::vector<std::string>{"arquivo-backup.tar.gz"});
  EXPECT_EQ(bash({"qorctl", "logs", "--tail", ""}), std::vector<std::string>{});
  // bash splits "--config=arq" at the "=".
  EXPECT_EQ(bash({"qorctl", "--config", "=", "arq"}), std::vector<std::string>{"arquivo-backup.tar.gz"});
}

TEST_F(ShellCompletion, BashRegistersWithoutFileFallback) {
  std::vector<std::string> argv = {"bash", "--norc", "-c", "source \"$0\" && complete -p qorctl", dir / "qorctl.bash"};
  auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(base::TrimSpace(out.out), "complete -F _qorctl qorctl");
}

TEST(CompletionScripts, ZshRunsTheSameLogic) {
  if (base::FindExecutable("zsh").empty()) GTEST_SKIP() << "zsh not installed";
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir / "_qorctl", script("zsh"), 0644).has_value());
  // Without compinit there is no compdef; the candidate logic is plain shell.
  std::vector<std::string> argv = {"zsh", "-f", "-c",
                                   "compdef() { :; }; source \"$0\" || exit 9; "
                                   "__qorctl_candidates '' backup --output /mnt; "
                                   "__qorctl_candidates '' start manager; "
                                   "__qorctl_candidates '--f' logs; "
                                   "__qorctl_candidates 'worker.s' config set; "
                                   "__qorctl_candidates '' config set worker.self_threads; "
                                   "__qorctl_candidates 'f' install",
                                   dir / "_qorctl"};
  auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto want = kServiceWords;
  want.push_back("--follow");
  want.push_back("worker.self_threads");
  want.push_back("full");
  EXPECT_EQ(base::SplitLines(out.out), want) << out.err;

  // Sourced (not autoloaded), the script registers its function for qorctl.
  argv = {"zsh", "-f", "-c", "compdef() { print -r -- \"$@\"; }; source \"$0\"", dir / "_qorctl"};
  out = base::RealProcessRunner().Run(base::Command::Collect(argv));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "_qorctl qorctl\n");
  argv = {"zsh", "-n", dir / "_qorctl"};
  out = base::RealProcessRunner().Run(base::Command::Collect(argv));
  EXPECT_EQ(out.exit_code, 0) << out.err;
}

TEST(CompletionScripts, FishScriptLoadsAndCompletes) {
  if (base::FindExecutable("fish").empty()) GTEST_SKIP() << "fish not installed";
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir / "qorctl.fish", script("fish"), 0644).has_value());
  std::vector<std::string> argv = {"fish", "--no-config", "-c",
                                   "source $argv[1]; and complete -C 'qorctl start '; "
                                   "and complete -C 'qorctl backup --output /mnt '; "
                                   "and complete -C 'qorctl start manager '",
                                   dir / "qorctl.fish"};
  auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  std::vector<std::string> want = kServiceWords;
  want.insert(want.end(), kServiceWords.begin(), kServiceWords.end());
  std::vector<std::string> got;
  for (auto& l : base::SplitLines(out.out)) got.push_back(base::TrimSpace(l.substr(0, l.find('\t'))));
  EXPECT_EQ(got, want);
}

TEST(CompletionScripts, FishCompletesStacksComponentsAndKeys) {
  if (base::FindExecutable("fish").empty()) GTEST_SKIP() << "fish not installed";
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir / "qorctl.fish", script("fish"), 0644).has_value());
  auto statusWords = kStackWords;
  statusWords.emplace_back("all");  // as start takes it
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"qorctl status ", statusWords},
      {"qorctl logs --tail 5 a", {"alert-report"}},
      {"qorctl logs manager ", {}},
      {"qorctl install f", {"full"}},
      {"qorctl config set manager.t", {"manager.threads"}},
      {"qorctl config set services.worker_db.u", {"services.worker_db.user"}},
      {"qorctl config set manager.threads ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {
        "fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", dir / "qorctl.fish", c.line};
    auto out = base::RealProcessRunner().Run(base::Command::Collect(argv));
    EXPECT_EQ(out.err, "") << c.line;
    std::vector<std::string> got;
    for (auto& l : base::SplitLines(out.out)) got.push_back(base::TrimSpace(l.substr(0, l.find('\t'))));
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(CompletionScripts, EveryScriptNamesTheCommandsOptionsAndServiceWords) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto s = script(shell);
    for (const char* word :
         {"backup", "config",   "generate",       "install",  "logs",    "restart", "restore", "start",
          "status", "stop",     "support",        "update",   "upgrade", "version", "set",     "show",
          "--tail", "--follow", "--skip-prereqs", "--output", "--check", "--stack"}) {
      std::string w = word;
      if (std::string(shell) == "fish" && w.rfind("--", 0) == 0) w = "-l " + w.substr(2);
      EXPECT_NE(s.find(w), std::string::npos) << shell << " lacks " << word;
    }
    EXPECT_NE(s.find("manager worker-agent alert-report database s3 all"), std::string::npos) << shell;
    EXPECT_EQ(s.find("completion"), s.find("completion for qorctl")) << shell << ": hidden command offered";
  }
}

TEST(CompletionScripts, UnknownShellIsAnError) {
  qor::testing::FakeContext fc;
  FakeTerminal& term = fc.term;
  auto st = Execute(fc.ctx, {"completion", "powershell", "--config", "/nao/existe"});
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(term.Out(), "");
  EXPECT_EQ(term.Err().substr(0, term.Err().find('\n')),
            "Erro: comando desconhecido \"powershell\" para \"qorctl completion\"");
}

}  // namespace
}  // namespace qor::cmd
