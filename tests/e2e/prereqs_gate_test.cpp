/*
 * Runs qorctl in a sandbox of fake programs to check what stands between the command line and a
 * command: the root check, the supported distribution, Docker with its Compose plugin, and the
 * base directories. Each test sets a host state through os-release, the fakes and the search path,
 * runs one or more commands, then compares the messages with the calls the fakes recorded. The
 * configuration file is never written here, so "arquivo de configuracao nao encontrado" is the
 * sign that a run got past the gate. Fakes must be in place before the run that needs them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

// Version 12 lies above the Debian 11 minimum that the refusal message names, so tests that leave
// this file alone pass the distribution check.
const char* kDebian12 =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";

// A search path without the machine's own docker (it has several), so that
// "not installed" can be played: the fakes plus the few tools they use.
std::map<std::string, std::string> withoutHostDocker(const Sandbox& sb) {
  // Call this once per sandbox: create_symlink throws when the link already exists, so a test with
  // several runs keeps the returned map.
  std::string tools = sb.dir() + "/tools";
  std::filesystem::create_directories(tools);
  for (const char* t : {"dirname", "chmod", "cat"}) {
    std::string target = base::FindExecutable(t);
    if (!target.empty()) std::filesystem::create_symlink(target, tools + "/" + t);
  }
  // The fakes directory comes first and stays on the path during the run, so a docker written
  // there by a package-manager fake is found by the same qorctl process.
  return {{"PATH", sb.bin_dir() + ":" + tools}};
}

// A package-manager fake that, when asked to install docker-ce, leaves a
// working docker client behind in the fakes directory.
std::string installsDocker() {
  // The match is on the whole argument: "docker-ce-cli" alone, an update or the install of curl
  // leaves no docker. The client left behind prints its version and succeeds whatever it is asked,
  // so a later Compose check passes too. Its /bin/bash is an absolute path, which a fake named
  // bash on the search path does not replace.
  return R"(for a in "$@"; do
  if [ "$a" = docker-ce ]; then
    printf '#!/bin/bash\necho "Docker version 27.0.3, build 7d4bcd8"\n' > "$(dirname "$0")/docker"
    chmod +x "$(dirname "$0")/docker"
  fi
done
exit 0)";
}

// Runs qorctl inside the sandbox as the unprivileged user 65534.
RunResult runUnprivileged(Sandbox& sb, const std::vector<std::string>& args) {
  auto argv = sb.CommandLine(args);
  auto bin = std::find(argv.begin(), argv.end(), std::string(QORCTL_BIN));
  // Placed right before the qorctl binary, so whatever the sandbox's command line puts ahead of it
  // keeps its own privileges and only qorctl loses them.
  argv.insert(bin, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return sb.RunArgv(argv);
}

// Starts each test on a fresh sandbox that looks like Debian 12. Tests about another distribution
// overwrite os-release before they run anything.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    sb_.WriteHostFile("/etc/os-release", kDebian12);
  }
  Sandbox sb_;
};

TEST_F(Gate, NonRootIsRefusedButSkippedCommandsAndTheOptionPass) {
  if (base::FindExecutable("setpriv").empty()) GTEST_SKIP() << "needs setpriv";
  sb_.AddFake("docker");
  auto r = runUnprivileged(sb_, {"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: qorctl deve ser executado como root.\nExecute: sudo su -\n"
                       "Em seguida, rode o comando novamente.\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sb_.Calls("docker").empty());

  auto v = runUnprivileged(sb_, {"version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("qorctl ")) << v.out;

  // Both runs of config show exit with 1, so only the message tells them apart: here the missing
  // file is reported and root is not mentioned.
  auto skip = runUnprivileged(sb_, {"--skip-prereqs", "config", "show"});
  EXPECT_EQ(skip.exit_code, 1);
  EXPECT_NE(skip.err.find("Erro: arquivo de configuracao nao encontrado: /opt/qor/etc/qor.yml\n"), std::string::npos)
      << skip.err;
  EXPECT_EQ(skip.err.find("root"), std::string::npos) << skip.err;
}

TEST_F(Gate, UnsupportedDistributionIsRefusedBeforeDocker) {
  sb_.WriteHostFile("/etc/os-release", "ID=linuxmint\nVERSION_ID=\"21.3\"\n");
  sb_.AddFake("docker");
  auto r = sb_.Run({"config", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: distribuicao 'linuxmint' nao suportada. Distribuicoes suportadas: Debian 11+, "
                       "Ubuntu 20.04+, RHEL/AlmaLinux/Rocky 8+\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sb_.Calls("docker").empty());
  // The refusal also comes before the base directories are created.
  EXPECT_FALSE(sb_.HostExists("/opt/qor/bkp"));
}

// /etc/os-release that cannot be read: the gate says which file and why.
TEST_F(Gate, UnreadableOSReleaseIsNamedWithItsCause) {
  const std::string at = sb_.HostPath("/etc/os-release");
  // Reading a directory as a file fails even for root, whom plain permission bits would not stop.
  ASSERT_EQ(::unlink(at.c_str()), 0);
  ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);  // a directory where the file was
  sb_.AddFake("docker");
  auto r = sb_.Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  // rfind at position 0 is a prefix test; the cause after the colon is left open.
  EXPECT_EQ(r.err.rfind("Erro: nao foi possivel ler /etc/os-release: ", 0), 0u) << r.err;
  EXPECT_TRUE(sb_.Calls("docker").empty());
}

// A command that needs the engine (start) checks Docker and creates the
// base directories before it runs.
TEST_F(Gate, PassingChecksCreateTheBaseDirectoriesAndKeepExistingModes) {
  sb_.AddFake("docker");
  ASSERT_TRUE(base::MkdirAll(sb_.HostPath("/opt/qor/etc"), 0700));
  // The mode is set outright because a umask can alter the one given at creation. 0700 differs
  // from the 0750 expected of new directories, so a gate that reset existing modes would show up
  // below.
  ASSERT_EQ(::chmod(sb_.HostPath("/opt/qor/etc").c_str(), 0700), 0);
  // A command that changes the host (a reading one creates nothing).
  auto r = sb_.Run({"start", "manager"});
  EXPECT_EQ(r.exit_code, 1) << "no configuration file yet";
  EXPECT_NE(r.err.find("arquivo de configuracao nao encontrado: /opt/qor/etc/qor.yml\n"), std::string::npos) << r.err;
  std::vector<std::string> want{"docker info", "docker compose version"};
  EXPECT_EQ(sb_.Calls("docker"), want);
  for (const char* d : {"/opt/qor/bin", "/opt/qor/bkp", "/opt/qor/tmp", "/opt/qor/var/log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(sb_.HostPath(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat(sb_.HostPath("/opt/qor/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Neither the distribution nor the search path would pass here, so reaching the configuration
// error shows that both checks were left out.
TEST_F(Gate, SkipOptionRunsNoCheckAtAll) {
  sb_.WriteHostFile("/etc/os-release", "ID=arch\n");
  auto r = sb_.Run({"--skip-prereqs", "config", "show"}, "", withoutHostDocker(sb_));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Erro: arquivo de configuracao nao encontrado"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Docker"), std::string::npos) << r.err;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/bkp"));
}

TEST_F(Gate, MissingComposeEndsWithoutOfferingAnInstallation) {
  sb_.AddFake("docker", "[ \"$1\" = compose ] && exit 1; exit 0");
  sb_.AddFake("apt-get");
  // The "y" is there to be taken if a question were asked; apt-get would then have a recorded
  // call.
  auto r = sb_.Run({"start"}, "y\n");
  EXPECT_EQ(r.exit_code, 1);
  // The colour codes are part of the expected text, since a sandbox run forces colour unless its
  // environment says otherwise.
  EXPECT_NE(r.err.find("\n\033[33m⚠ Docker: instalado, sem docker-compose-plugin\033[0m\n\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Erro: Docker Compose plugin nao encontrado.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Deseja instalar"), std::string::npos);
  EXPECT_TRUE(sb_.Calls("apt-get").empty());
}

TEST_F(Gate, DeclinedInstallationEndsTheCommand) {
  sb_.AddFake("apt-get");
  // "yes" counts as a refusal: the other tests accept with "y" or "Y".
  auto r = sb_.Run({"start"}, "yes\n", withoutHostDocker(sb_));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("\n\033[33m⚠ Docker: nao instalado\033[0m\n\nDocker nao foi encontrado no sistema.\n"
                       "Deseja instalar o Docker agora? (y/n): "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Erro: Docker eh obrigatorio para executar o qorctl.\nInstale manualmente: https://"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sb_.Calls("apt-get").empty());
}

TEST_F(Gate, AcceptedInstallationOnDebianRunsTheWholeSequence) {
  for (const char* p : {"install", "bash", "systemctl"}) sb_.AddFake(p);
  sb_.AddFake("apt-get", installsDocker());
  auto r = sb_.Run({"start", "manager"}, "Y\n", withoutHostDocker(sb_));
  EXPECT_NE(r.out.find("\033[34mInstalando Docker...\033[0m\n  -> Atualizando lista de pacotes...\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  -> Docker instalado: Docker version 27.0.3, build 7d4bcd8\n\n"
                       "\033[32m✓ Docker instalado com sucesso!\033[0m\n"),
            std::string::npos)
      << r.out;
  // The whole list is compared, so the order and the repeated update both matter. Only the last
  // call names docker-ce, and that is when the fake leaves the client.
  std::vector<std::string> apt{
      "apt-get update -y", "apt-get install -y ca-certificates curl gnupg", "apt-get update -y",
      "apt-get install -y docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin"};
  EXPECT_EQ(sb_.Calls("apt-get"), apt);
  EXPECT_EQ(sb_.Calls("install"), std::vector<std::string>{"install -m 0755 -d /etc/apt/keyrings"});
  // Only the number of bash calls is fixed, not what they run.
  EXPECT_EQ(sb_.Calls("bash").size(), 2u);
  EXPECT_EQ(sb_.Calls("systemctl"), std::vector<std::string>{"systemctl enable --now docker"});
  // The gate goes on to the directories and the command itself.
  EXPECT_TRUE(sb_.HostExists("/opt/qor/var/log"));
  EXPECT_NE(r.err.find("arquivo de configuracao nao encontrado"), std::string::npos) << r.err;
}

// install --yes reads nothing: a missing Docker is installed without the
// question, even with a refusal waiting on standard input.
TEST_F(Gate, InstallYesInstallsDockerWithoutAsking) {
  for (const char* p : {"install", "bash", "systemctl"}) sb_.AddFake(p);
  sb_.AddFake("apt-get", installsDocker());
  const auto env = withoutHostDocker(sb_);
  for (const char* yes : {"--yes", "-y"}) {
    auto r = sb_.Run({"install", "full", yes}, "n\n", env);
    EXPECT_EQ(r.err.find("Deseja instalar"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Docker nao foi encontrado no sistema.\nInstalando o Docker sem perguntar (--yes).\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\033[32m✓ Docker instalado com sucesso!\033[0m\n"), std::string::npos) << r.out;
    EXPECT_EQ(sb_.Calls("systemctl"), std::vector<std::string>{"systemctl enable --now docker"});
    std::filesystem::remove(sb_.bin_dir() + "/docker");  // missing again for the next form
    // Without this the second form would see two systemctl calls, and the final check for no
    // apt-get calls would find those of the loop.
    sb_.ClearCalls();
  }
  // Without --yes the question is still asked, and "n" refuses.
  auto asked = sb_.Run({"install", "full"}, "n\n", env);
  EXPECT_EQ(asked.exit_code, 1);
  EXPECT_NE(asked.err.find("Deseja instalar o Docker agora? (y/n): "), std::string::npos) << asked.err;
  EXPECT_TRUE(sb_.Calls("apt-get").empty());
}

TEST_F(Gate, AcceptedInstallationOnRockyRemovesPodmanAndUsesYum) {
  sb_.WriteHostFile("/etc/os-release", "ID=\"rocky\"\nVERSION_ID=\"9.4\"\n");
  for (const char* p : {"podman", "yum-config-manager", "systemctl"}) sb_.AddFake(p);
  // "yum remove" exits with 1 before the installing loop is reached, yet the two later yum calls
  // are still expected: a failed removal does not stop the installation.
  sb_.AddFake("yum", "[ \"$1\" = remove ] && exit 1\n" + installsDocker());
  auto r = sb_.Run({"start"}, "y\n", withoutHostDocker(sb_));
  std::vector<std::string> yum{
      "yum remove -y podman buildah", "yum install -y yum-utils",
      "yum install -y docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin"};
  EXPECT_EQ(sb_.Calls("yum"), yum) << r.err;
  EXPECT_EQ(sb_.Calls("yum-config-manager"),
            std::vector<std::string>{
                "yum-config-manager --add-repo https://download.docker.com/linux/centos/docker-ce.repo"});
  EXPECT_EQ(sb_.Calls("systemctl"), std::vector<std::string>{"systemctl enable --now docker"});
  EXPECT_NE(r.out.find("\033[32m✓ Docker instalado com sucesso!\033[0m\n"), std::string::npos) << r.out;
}

TEST_F(Gate, FailedInstallationStepIsReported) {
  // Only update fails, with status 100, which must reappear in the error next to the step's name.
  sb_.AddFake("apt-get", "[ \"$1\" = update ] && { echo 'E: falhou' >&2; exit 100; }; exit 0");
  auto r = sb_.Run({"start"}, "y\n", withoutHostDocker(sb_));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("E: falhou\n"), std::string::npos) << "the package manager's own output is shown";
  EXPECT_NE(r.err.find("Erro: falha na instalacao do Docker: Atualizando lista de pacotes: exit status 100\n"),
            std::string::npos)
      << r.err;
  // One call means the sequence stopped at the first failed step, although the next apt-get calls
  // would have succeeded.
  EXPECT_EQ(sb_.Calls("apt-get").size(), 1u);
}

}  // namespace
}  // namespace qor::testing
