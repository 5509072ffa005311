/*
 * Exercises the host checks and the Docker installer without touching the host's package manager.
 * Most tests write an os-release text into a temporary directory, pass its path to the code under
 * test and compare the exact user-facing message. Commands go to a fake runner that is told in
 * advance what to answer and records each argv, so the tests can check order, count and output
 * sinks. The apt key and repository commands also run in a real bash, and the directory and root
 * checks use real system calls. Expectations must be registered before the call that triggers
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include "base/files.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"
#include "platform/prereqs.hpp"

namespace qor::platform {
namespace {

using qor::testing::Failed;
using qor::testing::Ok;
using qor::testing::TempDir;

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. The
// file name is fixed, so a second call with the same directory replaces the earlier content.
std::string osRelease(const TempDir& d, const std::string& content) {
  std::string p = d / "os-release";
  EXPECT_TRUE(base::WriteFile(p, content, 0644));
  return p;
}

struct OSCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::string file;
  std::string err;  // empty: accepted
};

class CheckOSTable : public ::testing::TestWithParam<OSCase> {};

// Compares the whole message, so a change of wording, accents or spacing in CheckOS must be
// repeated in the table.
TEST_P(CheckOSTable, AcceptsOrRefuses) {
  TempDir d;
  auto st = CheckOS(osRelease(d, GetParam().file));
  if (GetParam().err.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    // Fatal, because the next line reads the error, which exists only when the check refused.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), GetParam().err);
  }
}

// Starts with the quote that closes the distribution name; a case supplies the text before it,
// such as "distribuicao 'linuxmint".
const std::string kUnsupported =
    "' nao suportada. Distribuicoes suportadas: Debian 11+, Ubuntu 20.04+, RHEL/AlmaLinux/Rocky 8+";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CheckOSTable,
    ::testing::Values(
        OSCase{"Debian12", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", ""},
        OSCase{"Debian11Bare", "ID=debian\nVERSION_ID=11\n", ""},
        OSCase{"Debian10", "ID=debian\nVERSION_ID=\"10\"\n", "Debian 10 nao suportado: minimo Debian 11 (Bullseye)"},
        OSCase{"DebianTesting", "ID=debian\nVERSION_CODENAME=trixie\n",
               "Debian  nao suportado: minimo Debian 11 (Bullseye)"},
        OSCase{"Ubuntu2004", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"20.04\"\n", ""},
        OSCase{"Ubuntu2010", "ID=ubuntu\nVERSION_ID=\"20.10\"\n", ""},
        OSCase{"Ubuntu1910", "ID=ubuntu\nVERSION_ID=\"19.10\"\n", "Ubuntu 19.10 nao suportado: minimo Ubuntu 20.04"},
        OSCase{"QuotedID", "ID=\"ubuntu\"\nVERSION_ID=22.04\n", ""},
        OSCase{"CapitalID", "ID=Ubuntu\nVERSION_ID=22.04\n", "distribuicao 'Ubuntu" + kUnsupported},
        OSCase{"Mint", "ID=linuxmint\nID_LIKE=ubuntu\nVERSION_ID=\"21\"\n", "distribuicao 'linuxmint" + kUnsupported},
        OSCase{"SingleQuotesKept", "ID='debian'\nVERSION_ID=12\n", "distribuicao ''debian'" + kUnsupported},
        OSCase{"Fedora37", "ID=fedora\nVERSION_ID=37\n", "Fedora 37 nao suportado: minimo Fedora 38"},
        OSCase{"Fedora38", "ID=fedora\nVERSION_ID=38\n", ""},
        OSCase{"Rocky79", "ID=\"rocky\"\nVERSION_ID=\"7.9\"\n", "rocky 7.9 nao suportado: minimo versao 8"},
        OSCase{"Alma810", "ID=\"almalinux\"\nVERSION_ID=\"8.10\"\n", ""},
        OSCase{"OL94", "ID=\"ol\"\nVERSION_ID=\"9.4\"\n", ""},
        OSCase{"Centos7", "ID=\"centos\"\nVERSION_ID=\"7\"\n", "centos 7 nao suportado: minimo versao 8"},
        OSCase{"Rhel9", "ID=\"rhel\"\nVERSION_ID=\"9.3\"\n", ""},
        OSCase{"LastIDWins", "ID=fedora\nVERSION_ID=40\nID=debian\nVERSION_ID=9\n",
               "Debian 9 nao suportado: minimo Debian 11 (Bullseye)"},
        OSCase{"NoID", "NAME=Thing\nVERSION_ID=1\n", "nao foi possivel detectar a distribuicao Linux"},
        OSCase{"EmptyID", "ID=\"\"\n", "nao foi possivel detectar a distribuicao Linux"},
        OSCase{"IDLikeIsNotID", "ID_LIKE=debian\nVERSION_ID=12\n", "nao foi possivel detectar a distribuicao Linux"},
        OSCase{"WordVersion", "ID=debian\nVERSION_ID=bookworm\n",
               "Debian bookworm nao suportado: minimo Debian 11 (Bullseye)"},
        OSCase{"LeadingDotVersion", "ID=ubuntu\nVERSION_ID=.22\n", "Ubuntu .22 nao suportado: minimo Ubuntu 20.04"},
        OSCase{"DigitsThenText", "ID=debian\nVERSION_ID=12rc\n", ""},
        OSCase{"CRLFLineKeepsCR", "ID=debian\r\nVERSION_ID=12\r\n", "distribuicao 'debian\r" + kUnsupported}),
    [](const auto& p) { return std::string(p.param.name); });

// The path appears twice because the message wraps the error of the failed open, which names the
// file itself.
TEST(CheckOS, UnreadableFile) {
  auto st = CheckOS("/nonexistent/os-release");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "nao foi possivel ler /nonexistent/os-release: open /nonexistent/os-release: no such file or directory");
}

// All cases share one directory, each overwriting the file of the one before. Unlike CheckOS, a
// repeated ID is settled here by its first line, so ubuntu followed by arch is still the debian
// family.
TEST(DetectDistroFamily, MapsIDs) {
  TempDir d;
  struct Case {
    std::string file, family;
  };
  for (const auto& c : std::vector<Case>{
           {"ID=debian\n", "debian"},
           {"ID=\"ubuntu\"\n", "debian"},
           {"ID=rhel\n", "rhel"},
           {"ID=centos\n", "rhel"},
           {"ID=rocky\n", "rhel"},
           {"ID=almalinux\n", "rhel"},
           {"ID=ol\n", "rhel"},
           {"ID=fedora\n", "rhel"},
           {"ID=linuxmint\n", ""},
           {"ID=Ubuntu\n", ""},
           {"ID=ubuntu\nID=arch\n", "debian"},  // the first ID line decides
           {"", ""},
       }) {
    EXPECT_EQ(detectDistroFamily(osRelease(d, c.file)), c.family) << c.file;
  }
  // A file that cannot be read gives the same empty family as an unknown ID; callers cannot tell
  // the two apart.
  EXPECT_EQ(detectDistroFamily("/nonexistent/os-release"), "");
}

using Argvs = std::vector<std::vector<std::string>>;

// Every command a test runs must be expected, and every expectation met.
using Seams = qor::testing::FakeContext;

// Each block builds its own fake context, so answers and recorded calls never carry over from one
// state to the next.
TEST(DockerStatus, EachStateInOrder) {
  {
    Seams s;
    s.runner.missing.insert("docker");
    EXPECT_EQ(DockerStatus(s.runner), "nao instalado");
    EXPECT_FALSE(IsDockerInstalled(s.runner));
    EXPECT_TRUE(s.runner.calls.empty()) << "nothing runs when docker is not on the path";
  }
  {
    Seams s;
    s.runner.On({"docker", "info"}, Failed(1, "Cannot connect to the Docker daemon"));
    EXPECT_EQ(DockerStatus(s.runner), "instalado, daemon parado");
    // The exact list shows that the compose plugin is not probed once the daemon fails to answer.
    EXPECT_EQ(s.runner.Argvs(), (Argvs{{"docker", "info"}}));
  }
  {
    Seams s;
    s.runner.On({"docker", "info"}, Ok());
    s.runner.On({"docker", "compose", "version"}, Failed(125, "unknown command"));
    EXPECT_EQ(DockerStatus(s.runner), "instalado, sem docker-compose-plugin");
    EXPECT_TRUE(IsDockerRunning(s.runner));
    EXPECT_FALSE(IsDockerComposeAvailable(s.runner));
  }
  {
    Seams s;
    s.runner.On({"docker", "info"}, Ok());
    s.runner.On({"docker", "compose", "version"}, Ok());
    EXPECT_EQ(DockerStatus(s.runner), "ok");
    EXPECT_EQ(s.runner.Argvs(), (Argvs{{"docker", "info"}, {"docker", "compose", "version"}}));
    // Both streams are discarded, so neither docker's report nor its errors mix with the status
    // text.
    for (const auto& c : s.runner.calls) {
      EXPECT_EQ(c.out, base::Sink::Discard);
      EXPECT_EQ(c.err, base::Sink::Discard);
    }
  }
}

TEST(InstallDocker, DebianSequence) {
  Seams s;
  TempDir d;
  // Serves as both the source of the fake answers and the expected order of calls, so a new
  // install step has to be added here at its exact position.
  const Argvs want{
      {"apt-get", "update", "-y"},
      {"apt-get", "install", "-y", "ca-certificates", "curl", "gnupg"},
      {"install", "-m", "0755", "-d", "/etc/apt/keyrings"},
      {"bash", "-c",
       "set -o pipefail; curl -fsSL \"https://download.docker.com/linux/$(. /etc/os-release && echo \"$ID\")/gpg\" | "
       "gpg --dearmor --yes -o /etc/apt/keyrings/docker.gpg && chmod a+r /etc/apt/keyrings/docker.gpg"},
      {"bash", "-c",
       "set -o pipefail; echo \"deb [arch=$(dpkg --print-architecture) signed-by=/etc/apt/keyrings/docker.gpg] "
       "https://download.docker.com/linux/$(. /etc/os-release && echo \"$ID\") "
       "$(. /etc/os-release && echo \"$VERSION_CODENAME\") stable\" | tee /etc/apt/sources.list.d/docker.list > "
       "/dev/null"},
      {"apt-get", "update", "-y"},
      {"apt-get", "install", "-y", "docker-ce", "docker-ce-cli", "containerd.io", "docker-buildx-plugin",
       "docker-compose-plugin"},
      {"systemctl", "enable", "--now", "docker"},
      {"docker", "--version"},
  };
  // Registers each distinct command once, since one expectation answers repeated calls. "apt-get
  // update -y" stands at index 0 and 5; at i = 5 the search finds index 0 first and skips it. The
  // last entry is left out because it needs an answer with output, given below.
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    if (std::find(want.begin(), want.begin() + i, want[i]) == want.begin() + i) s.runner.On(want[i], Ok());
  }
  s.runner.On({"docker", "--version"}, Ok("Docker version 27.0.1, build abc\n"));
  ASSERT_TRUE(InstallDocker(s.ctx, osRelease(d, "ID=ubuntu\nVERSION_ID=\"22.04\"\n")));
  EXPECT_EQ(s.runner.Argvs(), want);
  // Every step but the last writes straight to the user's terminal. The final version query is
  // collected instead, because its text goes into the closing message.
  for (size_t i = 0; i + 1 < s.runner.calls.size(); ++i) {
    EXPECT_EQ(s.runner.calls[i].out, base::Sink::Attach) << i;
    EXPECT_EQ(s.runner.calls[i].err, base::Sink::Attach) << i;
  }
  EXPECT_EQ(s.runner.calls.back().out, base::Sink::Collect);
  // The version answer ends in a newline, yet the last line has just one, so the output is trimmed
  // before it is printed.
  EXPECT_EQ(s.term.Out(),
            "  -> Atualizando lista de pacotes...\n"
            "  -> Instalando dependencias...\n"
            "  -> Criando diretorio de keyrings...\n"
            "  -> Adicionando chave GPG do Docker...\n"
            "  -> Adicionando repositorio Docker...\n"
            "  -> Instalando Docker Engine...\n"
            "  -> Habilitando servico Docker...\n"
            "  -> Docker instalado: Docker version 27.0.1, build abc\n");
}

TEST(InstallDocker, RHELSequenceRemovesPodmanFirstAndToleratesItsFailure) {
  Seams s;
  TempDir d;
  const Argvs want{
      {"yum", "remove", "-y", "podman", "buildah"},
      {"yum", "install", "-y", "yum-utils"},
      {"yum-config-manager", "--add-repo", "https://download.docker.com/linux/centos/docker-ce.repo"},
      {"yum", "install", "-y", "docker-ce", "docker-ce-cli", "containerd.io", "docker-buildx-plugin",
       "docker-compose-plugin"},
      {"systemctl", "enable", "--now", "docker"},
      {"docker", "--version"},
  };
  // Leaves out index 0, the podman removal, which is made to fail below, and the last entry, which
  // needs output.
  for (size_t i = 1; i + 1 < want.size(); ++i) s.runner.On(want[i], Ok());
  // An expectation matches by prefix: these two words cover the full removal command with its
  // flags and packages. Its exit status 1 must not stop the installation.
  s.runner.On({"yum", "remove"}, Failed(1, "no podman"));
  s.runner.On({"docker", "--version"}, Ok("Docker version 27\n"));
  ASSERT_TRUE(InstallDocker(s.ctx, osRelease(d, "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n")));
  EXPECT_EQ(s.runner.Argvs(), want);
  EXPECT_TRUE(
      s.term.Out().starts_with("  -> Removendo podman (conflito com Docker CE)...\n"
                               "  -> Instalando dependencias...\n"
                               "  -> Adicionando repositorio Docker...\n"
                               "  -> Instalando Docker Engine...\n"))
      << s.term.Out();
}

TEST(InstallDocker, FedoraWithoutPodmanUsesTheSameRepository) {
  Seams s;
  TempDir d;
  s.runner.missing.insert("podman");
  // One prefix answers both yum installs, of yum-utils and of the engine. No answer exists for
  // "yum remove", so an attempt to remove podman would fail the test.
  s.runner.On({"yum", "install"}, Ok());
  s.runner.On({"yum-config-manager", "--add-repo", "https://download.docker.com/linux/centos/docker-ce.repo"}, Ok());
  s.runner.On({"systemctl", "enable", "--now", "docker"}, Ok());
  s.runner.On({"docker", "--version"}, Ok("Docker version 27\n"));
  ASSERT_TRUE(InstallDocker(s.ctx, osRelease(d, "ID=fedora\nVERSION_ID=40\n")));
  const auto calls = s.runner.Argvs();
  // One call fewer than the six of the Rocky sequence, as the removal step drops out when podman
  // is not on the path.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"yum", "install", "-y", "yum-utils"}));
  EXPECT_EQ(calls[1][0], "yum-config-manager");
}

TEST(InstallDocker, FirstFailingStepEndsTheSequenceWithItsContext) {
  // The prefix selects the command that fails, and calls is the number of commands run up to and
  // including it.
  struct Case {
    std::vector<std::string> prefix;
    std::string os, err;
    size_t calls;
  };
  // The prefix must be long enough to hit only the intended step. For example, "apt-get install -y
  // docker-ce" passes over the dependency install at step 2 and fails at step 7. In the RHEL cases
  // podman counts as present, so its removal is call 1 and yum-config-manager is call 3.
  for (const auto& c : std::vector<Case>{
           {{"apt-get", "update"}, "ID=debian\n", "Atualizando lista de pacotes: exit status 100", 1},
           {{"install", "-m"}, "ID=debian\n", "criando diretorio de keyrings: exit status 1", 3},
           {{"apt-get", "install", "-y", "docker-ce"}, "ID=debian\n", "instalando Docker Engine: exit status 100", 7},
           {{"yum-config-manager"}, "ID=rhel\n", "adicionando repositorio Docker: exit status 1", 3},
           {{"systemctl"}, "ID=debian\n", "habilitando servico Docker: exit status 1", 8},
           {{"docker", "--version"}, "ID=ol\n", "verificando instalacao do Docker: exit status 127", 6},
       }) {
    Seams s;
    TempDir d;
    // Derives the exit code from the end of the expected message, so the two cannot disagree:
    // "exit status 127" gives 127, and endings other than 100 and 127 give 1.
    int code = c.err.ends_with("100") ? 100 : c.err.ends_with("127") ? 127 : 1;
    // Any step may run; the one that fails must.
    for (const char* prog : {"apt-get", "install", "bash", "systemctl", "docker", "yum", "yum-config-manager"}) {
      s.runner.Allow({prog}, Ok());
    }
    // This specific expectation has to win over the general answer already allowed for the same
    // program, otherwise the step would succeed.
    s.runner.On(c.prefix, Failed(code, "boom"));
    auto st = InstallDocker(s.ctx, osRelease(d, c.os));
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(s.runner.calls.size(), c.calls) << c.err;
  }
}

TEST(InstallDocker, UnknownFamilyRunsNothing) {
  Seams s;
  TempDir d;
  auto st = InstallDocker(s.ctx, osRelease(d, "ID=arch\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            std::string("distribuicao nao suportada para instalacao automatica do Docker. Instale manualmente: ") +
                kDockerInstallGuideURL);
  // The family is decided before the first command, so an unsupported host is left unchanged.
  EXPECT_TRUE(s.runner.calls.empty());
}

TEST(InstallDocker, KeyStepFailsOnAFailedDownload) {
  // The key step runs for real against stand-ins for curl, gpg and chmod: a
  // failed download must fail it and leave the key alone.
  struct Case {
    // The body of the script that replaces curl: either a failing exit or a key printed to
    // standard output.
    const char* curl;
    bool ok;
  };
  for (const auto& c : {Case{"exit 22", false}, Case{"printf 'KEY'", true}}) {
    TempDir d;
    ASSERT_TRUE(base::MkdirAll(d / "bin", 0755));
    // A fatal assertion in here leaves only the lambda, not the test.
    auto fake = [&](const char* name, const std::string& body) {
      ASSERT_TRUE(base::WriteFile(d / ("bin/" + std::string(name)), "#!/bin/bash\n" + body + "\n", 0755));
    };
    fake("curl", c.curl);
    fake("gpg", "cat > " + (d / "gpg-in"));
    // Runs after the pipeline through &&, so its output file exists only if the pipeline
    // succeeded.
    fake("chmod", "echo \"$@\" > " + (d / "chmod-args"));
    base::Command cmd = base::Command::Collect({"bash", "-c", debianKeyCommand()});
    // The directory is joined to the whole string, giving "<temp>/bin:/usr/bin:/bin", so the
    // replacements are found before the system's own tools.
    cmd.env = {{"PATH", d / "bin:/usr/bin:/bin"}};
    auto r = base::RealProcessRunner().Run(cmd);
    // The replaced gpg succeeds even on empty input, so only pipefail turns curl's exit 22 into a
    // failure of the step.
    EXPECT_EQ(r.ok(), c.ok) << c.curl << ": " << r.err;
    EXPECT_EQ(base::PathExists(d / "chmod-args"), c.ok) << c.curl;
    if (c.ok) {
      EXPECT_EQ(base::ReadFile(d / "gpg-in").value_or(""), "KEY");
    }
  }
}

TEST(InstallDocker, RepositoryLineHasTheDocumentedShape) {
  TempDir d;
  std::string fake = debianRepoCommand();
  // Cuts the command before it writes to the system's source list and sends the line to standard
  // output through cat instead.
  auto pos = fake.find("| tee");
  ASSERT_NE(pos, std::string::npos);
  std::string echoOnly = fake.substr(0, pos) + "| cat";
  // Point the shell at a fixture instead of the host's files.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"/etc/os-release", d / "os-release"},
                                                                          {"$(dpkg --print-architecture)", "amd64"}}) {
    // Replaces every occurrence, since os-release is read once for the ID and once for the
    // codename. The loop ends only because the new text does not contain the old one.
    for (size_t p; (p = echoOnly.find(from)) != std::string::npos;) echoOnly.replace(p, from.size(), to);
  }
  osRelease(d, "ID=debian\nVERSION_CODENAME=bookworm\n");
  auto r = base::RealProcessRunner().Run(base::Command::Collect({"bash", "-c", echoOnly}));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out,
            "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.gpg] https://download.docker.com/linux/debian "
            "bookworm stable\n");
}

// The six directories below `d`.
config::Paths PathsUnder(const TempDir& d) {
  // Filled by position, so the order must follow the fields of config::Paths.
  return {d / "qor", d / "qor/etc", d / "qor/bin", d / "qor/bkp", d / "qor/tmp", d / "qor/log"};
}

TEST(EnsureDirectories, CreatesAllSixAndLeavesExistingModes) {
  TempDir d;
  const config::Paths p = PathsUnder(d);
  ASSERT_EQ(::mkdir(p.Base.c_str(), 0750), 0);
  // mkdir applies the process umask to its mode; chmod sets the exact bits the test relies on.
  ASSERT_EQ(::chmod(p.Base.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(p.Config.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(p.Config.c_str(), 0700), 0);
  // Fixes the umask so the result does not depend on the caller's: 0750 with 022 masked out is
  // still 0750. The old value is put back before the first assertion that could leave the test.
  mode_t old = ::umask(022);
  auto st = EnsureDirectories(p);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  for (const auto* dir : {&p.Bin, &p.Backup, &p.Tmp, &p.Log}) {
    struct stat sb {};
    ASSERT_EQ(::stat(dir->c_str(), &sb), 0) << *dir;
    EXPECT_EQ(sb.st_mode & 07777, 0750u) << *dir;
  }
  struct stat sb {};
  ASSERT_EQ(::stat(p.Config.c_str(), &sb), 0);
  // Config existed with 0700 and must not be widened to the 0750 given to new directories.
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
}

TEST(EnsureDirectories, StopsAtTheFirstFailure) {
  TempDir d;
  const config::Paths p = PathsUnder(d);
  ASSERT_TRUE(base::MkdirAll(p.Base, 0750));
  // A regular file in the place of Bin makes that step fail, between Config, which must already
  // exist, and Backup, which must not be created.
  ASSERT_TRUE(base::WriteFile(p.Bin, "not a dir", 0600));
  auto st = EnsureDirectories(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "criando diretorio " + p.Bin + ": mkdir " + p.Bin + ": not a directory");
  EXPECT_TRUE(base::IsDirectory(p.Config));
  EXPECT_FALSE(base::PathExists(p.Backup)) << "later paths are not attempted";
}

TEST(CheckRoot, RootPassesOthersAreRefused) {
  // Without root the refusal can be checked directly. With root the test checks acceptance, then
  // forks a child that gives up its privileges.
  if (::geteuid() != 0) {
    auto st = CheckRoot();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "qorctl deve ser executado como root.\nExecute: sudo su -\nEm seguida, rode o comando novamente.");
    return;
  }
  EXPECT_TRUE(CheckRoot());
  // The same check from an unprivileged child.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Changes the real, effective and saved IDs together. Exit code 3 keeps a failed switch apart
    // from a wrong answer, which exits with 1. _exit keeps the child from running the parent's
    // exit handlers or flushing its buffered output a second time.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto st = CheckRoot();
    ::_exit(!st && st.error().message().starts_with("qorctl deve ser executado como root.\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor::platform
