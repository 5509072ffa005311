// upgrade as an operator runs it, in the sandbox: what runs in which order,
// the dry run, a refused pull, and the messages. The health wait and the
// rollback on a fake clock are in tests/cmd/upgrade_flow_test.cpp.

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "compose/generator.hpp"
#include "config/config.hpp"
#include "fakes/upgrade_expectations.hpp"
#include "stack_fixture.hpp"

namespace qor::testing {
namespace {

// A macro because GTEST_SKIP returns from the function it stands in. Used in a test body it ends
// the test; inside a helper function it would only leave the helper.
#define NEED_SANDBOX() \
  if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable()

// Image names are appended directly, as in kRegistry + "worker-agent:2.0", so the value has to
// bring its own separator at the end.
const std::string& kRegistry = kImageRepository;

// A configuration that fails to load gives a text in angle brackets, which no valid tag can equal,
// so the comparison fails and shows the reason.
std::string SavedTag(const StackSandbox& sb) {
  auto cfg = config::Load(sb.HostPath("/opt/qor/etc/qor.yml"));
  return cfg ? cfg->Platform.ImageTag : "<unreadable: " + cfg.error().message() + ">";
}

// A sandbox whose docker also answers the engine queries of an upgrade:
// `inspect` from <answers>/inspect.out, `image inspect REF` from the
// "REF ID" lines of <answers>/images, `info` with /var/lib/docker.
class UpgradeSandbox : public StackSandbox {
 public:
  // The path of the answers directory is fixed in the script here, but its files are read on each
  // call. A test can therefore change what docker says between two runs without installing the
  // fake again.
  UpgradeSandbox() {
    // The compose branch relies on argument positions: in `docker compose -f FILE -p qor-worker
    // pull worker-agent`, $5 is the project and $6 the subcommand, so the answers come from
    // qor-worker.pull.out, .rc and .err. An option added before them would shift the names. The
    // .err text is printed only when an .rc file exists; with no files the call succeeds silently.
    // ${!#} is the last argument, here the image reference.
    AddFake("docker", "a=" + answers() + R"SH(
case "$1" in
compose)
  f="$a/$5.$6"
  [ -f "$f.out" ] && cat "$f.out"
  if [ -f "$f.rc" ]; then [ -f "$f.err" ] && cat "$f.err" >&2; exit "$(cat "$f.rc")"; fi
  exit 0;;
inspect) [ -f "$a/inspect.out" ] && cat "$a/inspect.out"; exit 0;;
image)
  if [ -f "$a/images" ]; then
    while read -r ref id; do [ "$ref" = "${!#}" ] && { echo "$id"; exit 0; }; done < "$a/images"
  fi
  echo "Error: No such image: ${!#}" >&2; exit 1;;
info) echo /var/lib/docker; exit 0;;
exec) echo "-- dump"; exit 0;;
esac
exit 0
)SH");
  }

  // Installs `stack` with the Compose file the configuration gives, every
  // service running healthy on the images of the tag "stable".
  void InstallRunning(const std::string& stack) {
    auto gen = Qor({"generate", "--stack", stack});
    // ASSERT needs a function returning void, and a failure leaves this helper only; the calling
    // test goes on.
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    // Drops the first line that `generate` prints; the rest is the Compose file.
    const std::string text = gen.out.substr(gen.out.find('\n') + 1);
    WriteHostFile(ComposeFile(stack), text, 0640);
    std::string ps, inspect, images;
    for (const auto& line : base::SplitLines(text)) {
      // "  name:" opens a service, "    image: REF" names its image.
      if (line.size() > 3 && line.starts_with("  ") && line[2] != ' ' && line.back() == ':') {
        // "  manager:" has 10 characters, so substr(2, 7) gives "manager". Other keys at this
        // depth are collected too, without effect, because a name is used only when an image line
        // follows it.
        services_.push_back(line.substr(2, line.size() - 3));
      } else if (line.starts_with("    image: ")) {
        const std::string ref = base::TrimSpace(line.substr(11));
        // Relies on the service line standing before its image line; on an empty vector back()
        // would be undefined.
        const std::string svc = services_.back();
        // One ID per reference: services that share an image share its ID.
        std::string id = ref;
        // Turns "repo/worker-agent:stable" into "repo-worker-agent-stable", so two tags of one
        // image get different IDs.
        for (auto& ch : id) ch = (ch == '/' || ch == ':') ? '-' : ch;
        id = "sha256:" + id;
        // The columns follow the `ps` format string: name, state, health, ports, service, exit
        // code. Ports are left empty, hence the two tabs in a row.
        ps += svc + "\trunning\thealthy\t\t" + svc + "\t0\n";
        // The ID given here for the container is also the one stored for its reference, so a
        // freshly installed stack counts as running the current image of its tag.
        inspect += "/" + svc + "\t" + id + "\t2026-12-16T08:00:00Z\n";
        images_[ref] = id;
      }
    }
    Answer(stack, "ps", ps);
    // `ps` is answered per stack, but all stacks share one inspect.out. The rows are gathered
    // across calls, since writing the file replaces the rows of stacks installed earlier.
    inspect_ += inspect;
    WriteImages();
    base::WriteFile(answers() + "/inspect.out", inspect_, 0644);
  }
  // What `image inspect` answers for a reference from now on.
  void Image(const std::string& ref, const std::string& id) {
    // Adds a reference or replaces its ID. The rows in inspect.out keep the old ID, which is how
    // an image newer than its running container is simulated.
    images_[ref] = id;
    WriteImages();
  }

 private:
  void WriteImages() {
    std::string text;
    // One "REF ID" pair per line, separated by a space, as the `read -r ref id` loop of the fake
    // expects.
    for (const auto& [ref, id] : images_) text += ref + " " + id + "\n";
    base::WriteFile(answers() + "/images", text, 0644);
  }
  std::vector<std::string> services_;
  std::map<std::string, std::string> images_;
  std::string inspect_;
};

// The new Compose file waits under this name while images are pulled from it. It must be gone
// afterwards, both when the upgrade succeeds and when the pull is refused.
std::string Staged(const std::string& stack) { return "/opt/qor/etc/.docker-compose-" + stack + ".yml.upgrade"; }

TEST(E2EUpgrade, BadStackOrTagChangesNothing) {
  NEED_SANDBOX();
  StackSandbox sb;
  sb.Install(kAllStacks);
  const std::string before = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  const std::string compose = sb.ReadHostFile(ComposeFile("manager"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The long tag has 129 characters, one more than allowed, and 0x3a is the ':' of "a:b".
  // "--version=-x" uses the equals form so that the value with its leading dash stays attached to
  // the option.
  for (const auto& c : std::vector<Case>{
           {{"upgrade", "nosuch", "--version", "3.1"},
            "Erro: stack desconhecida: nosuch\nStacks disponiveis: manager, worker-agent, alert-report, database, "
            "s3\n"},
           {{"upgrade", "--version", "latest\n"},
            "Erro: --version invalida: tag da imagem nao pode conter espacos ou quebras de linha\n"},
           {{"upgrade", "--version", "  "},
            "Erro: --version invalida: tag da imagem nao pode conter espacos ou quebras de linha\n"},
           {{"upgrade", "--version=-x"}, "Erro: --version invalida: tag da imagem nao pode comecar com '-'\n"},
           {{"upgrade", "--version", ".x"}, "Erro: --version invalida: tag da imagem nao pode comecar com '.'\n"},
           {{"upgrade", "--version", std::string(129, '1')},
            "Erro: --version invalida: tag da imagem tem 129 caracteres (maximo 128)\n"},
           {{"upgrade", "--version", "a:b"},
            "Erro: --version invalida: tag da imagem contem caractere invalido (0x3a): use letras, numeros, '_', '.' "
            "e '-'\n"},
       }) {
    auto r = sb.Qor(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(sb.ReadHostFile("/opt/qor/etc/qor.yml"), before);
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("manager")), compose);
  // Arguments are checked before docker is asked anything.
  EXPECT_TRUE(sb.Calls("docker").empty());
}

// A new tag for one stack: the engine is asked what runs, only the platform
// image is pulled from the new file, the backup holds the previous tag, and
// the stack is brought up once (never down) and waited for.
TEST(E2EUpgrade, NewTagOfOneStackInOrder) {
  NEED_SANDBOX();
  UpgradeSandbox sb;
  sb.InstallRunning("worker");
  // The fake `pull` adds nothing to the image table, so the new reference has to be there
  // beforehand; otherwise `image inspect` would answer "No such image".
  sb.Image(kRegistry + "worker-agent:2.0", "sha256:worker-agent-2.0");
  // The command takes worker-agent for what the Compose file and project call worker.
  auto r = sb.Qor({"upgrade", "worker-agent", "--version", "2.0"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(SavedTag(sb), "2.0");
  EXPECT_NE(sb.ReadHostFile(ComposeFile("worker")).find("worker-agent:2.0"), std::string::npos);
  // The newlines on both sides demand a whole line, so IMAGE_TAG=2.0.1 would not match.
  EXPECT_NE(sb.ReadHostFile("/etc/zolt/worker-agent/config/.env").find("\nIMAGE_TAG=2.0\n"), std::string::npos);
  EXPECT_FALSE(sb.HostExists(Staged("worker")));

  std::vector<std::string> compose;
  for (const auto& c : sb.ComposeCalls()) compose.push_back(c);
  const std::string psAll =
      "ps --all --format $'{{.Name}}\\t{{.State}}\\t{{.Health}}\\t{{.Ports}}\\t{{.Service}}\\t{{.ExitCode}}'";
  // Comparing whole vectors fixes both order and number of calls. Only the pull names the staged
  // file, under the project name of the live stack; `up` reads the installed one, so the new file
  // must be in place by then. One closing `ps` is enough because the fake reports healthy at once.
  EXPECT_EQ(compose, (std::vector<std::string>{
                         ComposeCall("worker", psAll),
                         "docker compose -f " + Staged("worker") + " -p qor-worker pull worker-agent",
                         ComposeCall("worker", "up -d --remove-orphans"),
                         ComposeCall("worker", psAll),
                     }));
  for (const auto& c : sb.Calls("docker")) {
    EXPECT_EQ(c.find(" down"), std::string::npos) << c;
    EXPECT_EQ(c.find(" stop"), std::string::npos) << c;
  }
  // The backup was written before the configuration changed.
  const std::string mark = "Backup salvo em: ";
  auto at = r.out.find(mark);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Takes the rest of the line after the 17-character mark: with the mark at 40 and the newline at
  // 90 that is substr(57, 33).
  const std::string archive = r.out.substr(at + mark.size(), r.out.find('\n', at) - at - mark.size());
  EXPECT_TRUE(archive.starts_with("/opt/qor/bkp/qor-backup-")) << archive;
  EXPECT_LT(at, r.out.find("Tag atualizada para: 2.0\n"));
  // GNU tar reads the archive; its configuration still names the previous tag.
  base::RealProcessRunner real;
  // -O sends the file to stdout instead of unpacking it, and --no-anchored lets the pattern match
  // below any leading directory, so the archive's top-level name does not matter.
  auto qorYml = real.Run(
      base::Command::Collect({"tar", "-xzOf", sb.HostPath(archive), "--wildcards", "--no-anchored", "config/qor.yml"}));
  ASSERT_TRUE(qorYml.ok()) << qorYml.err;
  EXPECT_NE(qorYml.out.find("image_tag: stable"), std::string::npos) << qorYml.out;

  // Head and tail of the output are fixed; the stretch between them, which holds the backup line,
  // is left open.
  EXPECT_TRUE(r.out.starts_with(Tick("Regenerando Docker Compose files...") + Tick("Baixando novas imagens...") +
                                Tick("Verificando espaco em disco...")))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Tag atualizada para: 2.0\n" + Tick("Worker Agent atualizado: worker-agent") +
                              Tick("Aguardando worker ficar healthy...") +
                              "\n\033[32mUpgrade concluido!\033[0m\n"
                              "  Backup de antes do upgrade: " +
                              archive + "\n"))
      << r.out;
}

TEST(E2EUpgrade, DryRunShowsImagesAndContainersAndChangesNothing) {
  NEED_SANDBOX();
  UpgradeSandbox sb;
  sb.InstallRunning("manager");
  sb.InstallRunning("worker");
  const std::string config = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  const std::string manager = sb.ReadHostFile(ComposeFile("manager"));
  auto r = sb.Qor({"upgrade", "--version", "2.0", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Upgrade (--dry-run): tag stable -> 2.0; nada sera alterado.\n" + ManagerPlanStableTo2() +
                       "\n=== Worker Agent ===\n"
                       "  Imagens:\n"
                       "    " +
                       kRegistry + "worker-agent:stable -> " + kRegistry +
                       "worker-agent:2.0\n"
                       "  Containers recriados: worker-agent\n");
  EXPECT_EQ(sb.ReadHostFile("/opt/qor/etc/qor.yml"), config);
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("manager")), manager);
  // A dry run must stop before the backup too, so not even its directory may appear.
  EXPECT_FALSE(sb.HostExists("/opt/qor/bkp"));
  for (const auto& c : sb.Calls("docker")) {
    EXPECT_EQ(c.find(" pull"), std::string::npos) << c;
    // The spaces on both sides restrict the match to the subcommand itself, not to a longer word
    // that begins with it.
    EXPECT_EQ(c.find(" up "), std::string::npos) << c;
    EXPECT_EQ(c.find(" exec "), std::string::npos) << c;
  }
}

// The registry refuses the new tag: nothing was changed, and the operator is
// told so.
TEST(E2EUpgrade, RefusedPullOfTheNewTagChangesNothing) {
  NEED_SANDBOX();
  UpgradeSandbox sb;
  sb.InstallRunning("manager");
  sb.InstallRunning("worker");
  const std::string config = sb.ReadHostFile("/opt/qor/etc/qor.yml");
  const std::string worker = sb.ReadHostFile(ComposeFile("worker"));
  // Only worker gets a failing pull; the fake would let manager's succeed. One refused image still
  // has to hold back the whole upgrade, including the saved tag.
  sb.Answer("worker", "pull", "", 18,
            "manifest for registry.qorvane.io/qorvane/worker-agent:9.9 not found: manifest unknown\n");
  auto r = sb.Qor({"upgrade", "--version", "9.9"});
  EXPECT_EQ(r.exit_code, 1);
  // After the failed pull a local build is attempted, and it fails because the Compose file has no
  // `build:` entry. That second failure supplies the error text below.
  EXPECT_EQ(r.out, Tick("Regenerando Docker Compose files...") +
                       Cross("Pull falhou para worker — imagem nao encontrada no registry") +
                       Cross("Construindo imagens localmente para worker (isso pode demorar)..."));
  EXPECT_EQ(r.err,
            "Erro: tag 9.9 nao aplicada (nada foi alterado): imagens da stack worker nao encontradas no registry e o "
            "compose nao possui diretiva 'build:' para construcao local. Verifique se voce tem acesso ao registry "
            "(docker login) ou se os arquivos compose possuem contexto de build configurado\n");
  EXPECT_EQ(sb.ReadHostFile("/opt/qor/etc/qor.yml"), config);
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("worker")), worker);
  EXPECT_FALSE(sb.HostExists(Staged("worker")));
  EXPECT_FALSE(sb.HostExists(Staged("manager")));
  for (const auto& c : sb.ComposeCalls()) {
    EXPECT_EQ(c.find(" down"), std::string::npos) << c;
    EXPECT_EQ(c.find(" up "), std::string::npos) << c;
  }
}

TEST(E2EUpgrade, SameTagWithNoNewDigestRecreatesNothing) {
  NEED_SANDBOX();
  UpgradeSandbox sb;
  sb.InstallRunning("worker");
  const std::string worker = sb.ReadHostFile(ComposeFile("worker"));
  // Without --version the tag stays as it is. The image table still maps it to the IDs the
  // containers run on, so the pull brings no difference.
  auto r = sb.Qor({"upgrade"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Tick("Regenerando Docker Compose files...") + Tick("Baixando novas imagens...") +
                       "\nNenhuma imagem mudou: nenhum container foi recriado.\n");
  EXPECT_EQ(sb.ReadHostFile(ComposeFile("worker")), worker);
  // The images are compared before the backup is made, so an upgrade with nothing to do leaves no
  // archive behind.
  EXPECT_FALSE(sb.HostExists("/opt/qor/bkp"));
  for (const auto& c : sb.ComposeCalls()) EXPECT_EQ(c.find(" up "), std::string::npos) << c;
}

TEST(E2EUpgrade, NeverInstallsAStack) {
  NEED_SANDBOX();
  StackSandbox sb;
  auto none = sb.Qor({"upgrade"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Erro: nenhuma stack instalada para atualizar (use 'qorctl install')\n");
  auto one = sb.Qor({"upgrade", "alert-report"});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.err, "Erro: stack alert-report nao esta instalada (use 'qorctl install')\n");
  // Both refusals come before docker is called, and neither leaves a Compose file for the named
  // stack.
  EXPECT_TRUE(sb.Calls("docker").empty());
  EXPECT_FALSE(sb.HostExists(ComposeFile("alert-report")));
}

}  // namespace
}  // namespace qor::testing
