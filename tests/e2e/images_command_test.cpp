// images save / images load, the pull skip of upgrade and install, end to
// end with a recording stand-in for docker that keeps a small image store:
// a file per reference it holds, `save` writing a tar of those references,
// `load` taking them back and keeping the bytes it was given.

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"
#include "images/images.hpp"

namespace qor::testing {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The store lives in $STORE: one file per reference held, named after the
// reference and holding "reference id".
constexpr const char* kDocker = R"SH(
key() { printf %s "$1" | tr '/:@' '___'; }
case "$1 $2" in
  "image inspect")
    ref="${!#}"
    f="$STORE/$(key "$ref")"
    [ -f "$f" ] || { echo "Error: No such image: $ref" >&2; exit 1; }
    read -r _ id < "$f"
    printf '{"Id":"%s","RepoDigests":["%s@sha256:feed"],"Size":4096}\n' "$id" "${ref%:*}"
    exit 0 ;;
  "pull --")
    printf '%s sha256:%s\n' "$3" "$(key "pulled $3")" > "$STORE/$(key "$3")"; exit 0 ;;
  "save --")
    shift 2
    d="$(mktemp -d)"; mkdir "$d/layer"
    for ref in "$@"; do
      f="$STORE/$(key "$ref")"; [ -f "$f" ] || { echo "no such image $ref" >&2; exit 1; }
      cat "$f" >> "$d/refs"
    done
    head -c 300000 /dev/zero > "$d/layer/layer.tar"
    tar -C "$d" -cf - refs layer || exit 1; rm -rf "$d"; exit 0 ;;
  "load "*)
    # Another archive put at the path while docker runs ($SWAP_FROM over
    # $SWAP_TO); what docker reads is kept in $STORE/.got.
    if [ -n "${SWAP_FROM:-}" ]; then mv "$SWAP_FROM" "$SWAP_TO" || exit 1; fi
    src=/dev/stdin; [ "$2" = -i ] && src="$3"
    cat "$src" > "$STORE/.got" || exit 1
    tar -xOf "$STORE/.got" refs > "$STORE/.loaded" || exit 1
    while read -r ref id; do echo "$ref $id" > "$STORE/$(key "$ref")"; echo "Loaded image: $ref"; done < "$STORE/.loaded"
    exit 0 ;;
  "compose "*)
    if [[ " $* " == *" pull "* && -n "$PULL_FAILS" ]]; then
      echo "dial tcp: lookup registry.qorvane.io: no such host" >&2; exit 1
    fi
    exit 0 ;;
esac
exit 0
)SH";

class ImagesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxAvailable()) GTEST_SKIP() << SandboxUnavailable();
    base::MkdirAll(store(), 0755);
    sb_.AddFake("docker", kDocker);
    sb_.AddFake("systemctl", "[ \"$1\" = is-active ] && exit 3; exit 0");
    cfg_ = config::NewDefault();
    cfg_.Crypt.Key = "k3yForTheSandboxOnly0123456789ab";
    cfg_.Platform.ImageTag = "4.2.0";
    sb_.WriteHostFile("/opt/qor/etc/qor.yml", config::Marshal(cfg_).value(), 0600);
    base::MkdirAll(sb_.HostPath("/opt/qor/bkp"), 0700);
  }

  std::string store() const { return sb_.dir() + "/store"; }
  RunResult Run(const std::vector<std::string>& args, bool registry_away = false,
                std::map<std::string, std::string> env = {}) {
    env.insert({{"STORE", store()}, {"CLICOLOR_FORCE", ""}, {"PULL_FAILS", registry_away ? "1" : ""}});
    return sb_.Run(args, "", env);
  }
  std::vector<std::string> Images(const std::vector<std::string>& stacks) {
    auto refs = images::ImagesForStacks(cfg_, stacks);
    EXPECT_TRUE(refs.has_value());
    return refs.value_or(std::vector<std::string>{});
  }
  void Hold(const std::string& ref) {
    std::string key = ref;
    for (char& c : key) {
      if (c == '/' || c == ':' || c == '@') c = '_';
    }
    base::WriteFile(store() + "/" + key, ref + " sha256:" + key + "\n", 0644);
  }
  void Forget() {
    base::RemoveAll(store());
    base::MkdirAll(store(), 0755);
  }
  void InstallStack(const std::string& stack) {
    sb_.WriteHostFile("/opt/qor/etc/docker-compose-" + stack + ".yml", "services: {}\n", 0640);
  }
  std::vector<std::string> DockerCalls(const std::string& sub) {
    std::vector<std::string> out;
    for (auto& c : sb_.Calls("docker")) {
      if (c.rfind("docker " + sub, 0) == 0) out.push_back(c);
    }
    return out;
  }

  Sandbox sb_;
  config::Config cfg_;
};

TEST_F(ImagesCommand, SaveWritesTheInstalledStacksImagesWithAManifestAndLoadPutsThemBack) {
  InstallStack("worker");
  const auto refs = Images({"worker"});
  for (const auto& r : refs) Hold(r);

  auto r = Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/imgs.tar"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Exactly the worker's images for the configured tag, in one docker save.
  std::string want = "docker save --";
  for (const auto& ref : refs) want += " " + ref;
  EXPECT_EQ(DockerCalls("save"), std::vector<std::string>{want});
  EXPECT_TRUE(DockerCalls("pull").empty());
  // Only the archive is left in the directory.
  EXPECT_EQ(base::ListDir(sb_.HostPath("/opt/qor/bkp")).value(), std::vector<std::string>{"imgs.tar"});
  EXPECT_TRUE(Has(r.out, "Arquivo de imagens salvo: /opt/qor/bkp/imgs.tar")) << r.out;
  EXPECT_TRUE(Has(r.out, "Tag: 4.2.0")) << r.out;

  // The engine forgets everything; load verifies, loads and finds each image.
  Forget();
  sb_.ClearCalls();
  r = Run({"--skip-prereqs", "images", "load", "/opt/qor/bkp/imgs.tar"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(DockerCalls("load"), std::vector<std::string>{"docker load"});
  EXPECT_TRUE(sb_.ReadHostFile("/opt/qor/bkp/imgs.tar") == base::ReadFile(store() + "/.got").value());
  EXPECT_TRUE(Has(r.out, "Arquivo verificado: " + std::to_string(refs.size()) + " imagens, tag 4.2.0")) << r.out;
  EXPECT_TRUE(Has(r.out, std::to_string(refs.size()) + " imagens carregadas")) << r.out;
  for (const auto& ref : refs) EXPECT_TRUE(Has(r.out, "  " + ref + "\n")) << ref;
}

TEST_F(ImagesCommand, SavePullsWhatIsMissingAndNeverReplacesAFile) {
  const auto refs = Images({"alert-report"});
  ASSERT_GE(refs.size(), 2u);
  for (size_t i = 1; i < refs.size(); ++i) Hold(refs[i]);
  auto r = Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/a.tar", "--stack", "alert-report"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(DockerCalls("pull"), std::vector<std::string>{"docker pull -- " + refs[0]});

  sb_.ClearCalls();
  r = Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/a.tar", "--stack", "alert-report"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Erro: /opt/qor/bkp/a.tar ja existe")) << r.err;
  r = Run({"--skip-prereqs", "images", "save", "/opt/qor/nada/a.tar", "--stack", "alert-report"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Erro: diretorio /opt/qor/nada nao existe")) << r.err;
  EXPECT_TRUE(DockerCalls("save").empty());
}

TEST_F(ImagesCommand, LoadRefusesADamagedArchiveBeforeTheEngineSeesIt) {
  const auto refs = Images({"worker"});
  for (const auto& r : refs) Hold(r);
  ASSERT_EQ(Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/w.tar", "--stack", "worker"}).exit_code, 0);
  std::string text = sb_.ReadHostFile("/opt/qor/bkp/w.tar");
  // A byte of the layer's data, past its header in the saved tar.
  text[text.rfind("layer/layer.tar") + 512 + 1000] = 'x';
  sb_.WriteHostFile("/opt/qor/bkp/w.tar", text, 0640);
  sb_.ClearCalls();
  auto r = Run({"--skip-prereqs", "images", "load", "/opt/qor/bkp/w.tar"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "membro layer/layer.tar: SHA-256 ou tamanho nao conferem")) << r.err;
  EXPECT_TRUE(DockerCalls("load").empty());
}

// Links planted at the names a save could use beside the archive: nothing
// is written through one, and each stays as it was.
TEST_F(ImagesCommand, SaveWritesThroughNoPlantedLink) {
  const auto refs = Images({"worker"});
  for (const auto& r : refs) Hold(r);
  sb_.WriteHostFile("/opt/qor/victim", "mine\n", 0644);
  const std::vector<std::string> planted = {"/opt/qor/bkp/w.tar.tmp", "/opt/qor/bkp/w.tar.docker-save"};
  for (const auto& p : planted) ASSERT_EQ(::symlink("/opt/qor/victim", sb_.HostPath(p).c_str()), 0) << p;
  auto r = Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/w.tar", "--stack", "worker"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // (Compared whole: an archive written through a link would be long to print.)
  EXPECT_TRUE(sb_.ReadHostFile("/opt/qor/victim") == "mine\n") << "the file a planted link names was written";
  struct stat st {};
  for (const auto& p : planted) {
    ASSERT_EQ(::lstat(sb_.HostPath(p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << p;
  }
  ASSERT_EQ(::lstat(sb_.HostPath("/opt/qor/bkp/w.tar").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link at the archive's own name, pointing nowhere, is a file there.
  ASSERT_EQ(::symlink("/opt/qor/nothing", sb_.HostPath("/opt/qor/bkp/x.tar").c_str()), 0);
  r = Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/x.tar", "--stack", "worker"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Erro: /opt/qor/bkp/x.tar ja existe")) << r.err;
  EXPECT_FALSE(sb_.HostExists("/opt/qor/nothing"));
}

// Another archive renamed over the path while docker load runs (one with a
// member its manifest does not list): docker reads the bytes that were
// verified, from the file that was opened, not what the path names now.
TEST_F(ImagesCommand, LoadHandsDockerTheVerifiedBytesWhateverIsAtThePath) {
  const auto refs = Images({"worker"});
  for (const auto& r : refs) Hold(r);
  ASSERT_EQ(Run({"--skip-prereqs", "images", "save", "/opt/qor/bkp/w.tar", "--stack", "worker"}).exit_code, 0);
  const std::string verified = sb_.ReadHostFile("/opt/qor/bkp/w.tar");
  sb_.WriteHostFile("/opt/qor/bkp/evil.tar", verified, 0640);
  sb_.WriteHostFile("/opt/qor/bkp/extra", "unlisted\n", 0644);
  auto appended = base::RealProcessRunner().Run(base::Command::Collect(
      {"tar", "-C", sb_.HostPath("/opt/qor/bkp"), "-rf", sb_.HostPath("/opt/qor/bkp/evil.tar"), "extra"}));
  ASSERT_TRUE(appended.ok()) << appended.err;
  const std::string swapped = sb_.ReadHostFile("/opt/qor/bkp/evil.tar");
  ASSERT_NE(swapped, verified);

  Forget();
  sb_.ClearCalls();
  auto r = Run({"--skip-prereqs", "images", "load", "/opt/qor/bkp/w.tar"}, false,
               {{"SWAP_FROM", "/opt/qor/bkp/evil.tar"}, {"SWAP_TO", "/opt/qor/bkp/w.tar"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(sb_.ReadHostFile("/opt/qor/bkp/w.tar") == swapped) << "the stand-in swapped the file";
  const std::string got = base::ReadFile(store() + "/.got").value();
  EXPECT_TRUE(got == verified) << "docker read " << got.size() << " bytes, " << verified.size() << " were verified";
}

TEST_F(ImagesCommand, UpgradeGoesOnWithHeldImagesOnlyWhenEveryOneIsHeld) {
  InstallStack("worker");
  const auto refs = Images({"worker"});
  for (const auto& r : refs) Hold(r);
  // Same tag again: the pull looks for newer images, and the registry being
  // away leaves the held ones in use.
  // This host runs no container, so the upgrade stops later, at its guard
  // for data services it would create; what counts here is that the pull
  // step went on with the held images instead of failing.
  auto r = Run({"--skip-prereqs", "upgrade", "worker"}, true);
  EXPECT_TRUE(Has(r.err, "pull falhou; seguindo com as imagens presentes")) << r.err;
  EXPECT_FALSE(Has(r.err, "Erro: pull worker")) << r.err;
  EXPECT_TRUE(Has(r.out, "✓ Baixando novas imagens...")) << r.out;

  Forget();
  for (size_t i = 1; i < refs.size(); ++i) Hold(refs[i]);
  sb_.ClearCalls();
  r = Run({"--skip-prereqs", "upgrade", "worker"}, true);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Erro: pull worker")) << r.err;
  EXPECT_TRUE(Has(r.err, "no such host")) << r.err;
}

}  // namespace
}  // namespace qor::testing
