// The release: one static executable, its release files, the update round
// trip between two releases, and the release binary at work on minimal
// Debian 11 and Debian 12 root file systems.

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/fakes.hpp"
#include "selfupdate/signing.hpp"
#include "selfupdate/update_server.hpp"
#include "selfupdate/updater.hpp"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

// Collects standard output and standard error separately and returns the exit status of the
// script.
base::ProcessOutput Sh(const std::string& script) {
  return base::RealProcessRunner().Run(base::Command::Collect({"bash", "-c", script}));
}

// What the ELF program headers say: an interpreter or a dynamic section
// means the file needs a loader and shared libraries.
struct ElfFacts {
  // Stays false for a file that is unreadable, too short or not 64-bit ELF. The other flags are
  // then false as well and say nothing, so check this one first.
  bool elf64 = false;
  bool interp = false;
  bool dynamic = false;
  // Comes from the section headers, not the program headers; a stripped binary has no such
  // section.
  bool symtab = false;
};

// Reads the whole file into memory and walks its two header tables through pointers into that
// buffer, which therefore has to outlive the walk.
ElfFacts Inspect(const std::string& path) {
  ElfFacts f;
  auto data = base::ReadFile(path);
  // The size check comes before the cast, so that the header fields can be read from the buffer.
  if (!data || data->size() < sizeof(Elf64_Ehdr)) return f;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data->data());
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return f;
  f.elf64 = true;
  for (int i = 0; i < eh->e_phnum; ++i) {
    size_t off = eh->e_phoff + static_cast<size_t>(i) * eh->e_phentsize;
    // The table offset and entry count come from the file itself, so each entry's end is compared
    // with the file size before the entry is read.
    if (off + sizeof(Elf64_Phdr) > data->size()) break;
    const auto* ph = reinterpret_cast<const Elf64_Phdr*>(data->data() + off);
    if (ph->p_type == PT_INTERP) f.interp = true;
    if (ph->p_type == PT_DYNAMIC) f.dynamic = true;
  }
  for (int i = 0; i < eh->e_shnum; ++i) {
    size_t off = eh->e_shoff + static_cast<size_t>(i) * eh->e_shentsize;
    if (off + sizeof(Elf64_Shdr) > data->size()) break;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(data->data() + off);
    if (sh->sh_type == SHT_SYMTAB) f.symtab = true;
  }
  return f;
}

// Runs the release writer of `make release` on `bin` into `out`, signing
// with `signing_key` for a build that carries `public_key` (by default the
// test key pair the release test builds carry).
base::ProcessOutput WriteRelease(const std::string& bin, const std::string& out, const std::string& base_url,
                                 const std::string& signing_key = QOR_TEST_SIGNING_KEY,
                                 const std::string& public_key = QOR_TEST_PUBLIC_KEY) {
  // The definitions must come before -P, because CMake runs the script as soon as it is given and
  // would not see later ones. Both output streams are merged, so callers find CMake's error
  // messages in out.
  return base::RealProcessRunner().Run(base::Command::Combined(
      {QOR_CMAKE, "-DBIN=" + bin, "-DSTRIP=" + std::string(QOR_STRIP), "-DOUT_DIR=" + out, "-DBASE_URL=" + base_url,
       "-DSIGNING_KEY=" + signing_key, "-DPUBLIC_KEY=" + public_key, "-DOPENSSL=" + std::string(QOR_OPENSSL), "-P",
       std::string(QOR_SOURCE_DIR) + "/cmake/release_files.cmake"}));
}

// The names in a directory.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets callers compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The manifest URL without its last path component and the slash before it. Releases made with
// this base point to the place the built binaries look at.
std::string ManifestBase() {
  std::string url = selfupdate::kManifestURL;
  return url.substr(0, url.rfind('/'));
}

// Takes the second word of the version output, so "qorctl v1.1.0-0-gnew0000 ..." gives
// "v1.1.0-0-gnew0000". A failed run or a single word gives an empty string, which fails the
// caller's comparison.
std::string VersionOf(const std::string& bin) {
  auto r = base::RealProcessRunner().Run(base::Command::Collect({bin, "version"}));
  auto words = base::Split(r.out, ' ');
  return r.ok() && words.size() > 1 ? words[1] : "";
}

TEST(Release, TheBuiltExecutableIsStatic) {
  for (const std::string bin : {QORCTL_BIN, QOR_RELEASE_OLD}) {
    SCOPED_TRACE(bin);
    ElfFacts f = Inspect(bin);
    ASSERT_TRUE(f.elf64);
    EXPECT_FALSE(f.interp);
    EXPECT_FALSE(f.dynamic);
    // The verdict is read from the merged text and not from the exit status, since ldd reports a
    // static file as an error.
    auto ldd = base::RealProcessRunner().Run(base::Command::Combined({"ldd", bin}));
    EXPECT_NE(ldd.out.find("not a dynamic executable"), std::string::npos) << ldd.out;
  }
}

TEST(Release, WritesTheStrippedBinaryItsDigestAndTheManifest) {
  TempDir out;
  // The base URL ends in a slash on purpose: the manifest's URL, checked below, must have a single
  // slash before the file name.
  auto r = WriteRelease(QOR_RELEASE_OLD, out.path(), "https://dl.example.test/qor/");
  ASSERT_TRUE(r.ok()) << r.out;
  std::string bin = out / "qorctl-linux-amd64";

  ElfFacts f = Inspect(bin);
  EXPECT_TRUE(f.elf64);
  EXPECT_FALSE(f.symtab);  // stripped
  EXPECT_FALSE(f.interp);
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Compared with the unstripped input, so an accidental plain copy fails here as well as on the
  // symbol table.
  EXPECT_LT(st.st_size, fs::file_size(QOR_RELEASE_OLD));
  EXPECT_EQ(VersionOf(bin), "v1.0.0-0-gold0000");

  // sha256sum itself accepts the digest file.
  auto check = Sh("cd " + base::ShellQuote(out.path()) + " && sha256sum -c qorctl-linux-amd64.sha256");
  EXPECT_TRUE(check.ok()) << check.out << check.err;
  auto sum = base::FileSHA256(bin);
  ASSERT_TRUE(sum);
  // The digest, two spaces and a bare file name is the format sha256sum reads. The bare name is
  // why the check above changes into the directory first.
  EXPECT_EQ(base::ReadFile(out / "qorctl-linux-amd64.sha256").value(), *sum + "  qorctl-linux-amd64\n");

  // The manifest reads back through the updater's own decoder.
  auto manifest = base::ReadFile(out / "qorctl-latest.json");
  ASSERT_TRUE(manifest);
  // Exactly the five fields, as plain JSON.
  auto j = nlohmann::json::parse(*manifest, nullptr, false);
  // The parser is told not to throw; invalid JSON gives a discarded value, which is not an object
  // and stops the test here.
  ASSERT_TRUE(j.is_object()) << *manifest;
  // Has to come before the lookups below, because operator[] on a mutable JSON object adds a
  // missing key and would change the count.
  EXPECT_EQ(j.size(), 5u);
  for (const char* key : {"version", "created", "url", "sha256"}) EXPECT_TRUE(j[key].is_string()) << key;
  EXPECT_TRUE(j["size"].is_number_unsigned());
  auto info = selfupdate::DecodeVersionInfo(*manifest);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(selfupdate::ValidateVersionInfo(*info)) << *manifest;
  EXPECT_EQ(info->Version, "v1.0.0-0-gold0000");
  EXPECT_EQ(info->URL, "https://dl.example.test/qor/qorctl-linux-amd64");
  EXPECT_EQ(info->SHA256, *sum);
  // Size and digest describe the stripped file that is published, not the build it was made from.
  EXPECT_EQ(info->Size, fs::file_size(bin));
  // Made now, in UTC (a generous window: the test machine may be slow).
  auto created = selfupdate::ParseCreated(info->Created);
  ASSERT_TRUE(created) << info->Created;
  EXPECT_LE(std::abs(*created - static_cast<std::int64_t>(::time(nullptr))), 3600) << info->Created;

  // The detached signature covers the manifest's bytes: openssl and the
  // updater both accept it with the public key the release carries.
  auto sig = base::ReadFile(out / "qorctl-latest.json.sig");
  ASSERT_TRUE(sig);
  // An Ed25519 signature is 64 raw bytes; the file holds no encoding or trailing newline.
  EXPECT_EQ(sig->size(), 64u);
  auto verify = base::RealProcessRunner().Run(
      base::Command::Combined({QOR_OPENSSL, "pkeyutl", "-verify", "-pubin", "-inkey", QOR_TEST_PUBLIC_KEY, "-rawin",
                               "-in", out / "qorctl-latest.json", "-sigfile", out / "qorctl-latest.json.sig"}));
  EXPECT_TRUE(verify.ok()) << verify.out;
  auto pub = base::ReadFile(QOR_TEST_PUBLIC_KEY).value();
  EXPECT_TRUE(selfupdate::VerifyManifestSignature(*manifest, *sig, pub));
  // The exact list also shows that no temporary file of the release script is left beside the four
  // results.
  EXPECT_EQ(Names(out.path()), (std::vector<std::string>{"qorctl-latest.json", "qorctl-latest.json.sig",
                                                         "qorctl-linux-amd64", "qorctl-linux-amd64.sha256"}));
}

TEST(Release, RefusesToReleaseWithoutTheMatchingKeyPair) {
  // A second key pair, unrelated to the one the test builds carry.
  SigningKey other;
  // The first three cases lack an input. In the fourth, the private key and the given public key
  // do not belong together. In the fifth they do match each other, so only a look into the binary
  // can reveal that it trusts a different key.
  struct Case {
    std::string name, signing_key, public_key, message;
  } cases[] = {
      {"no signing key", "", QOR_TEST_PUBLIC_KEY, "release: no signing key"},
      {"no public key", QOR_TEST_SIGNING_KEY, "", "release: the build carries no update public key"},
      {"signing key missing", "/nonexistent/key.pem", QOR_TEST_PUBLIC_KEY,
       "release: SIGNING_KEY /nonexistent/key.pem not found"},
      {"private key of another pair", other.PrivatePath(), QOR_TEST_PUBLIC_KEY, "does not verify with"},
      {"a pair the binary does not carry", other.PrivatePath(), other.PublicPath(), "does not carry the public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    auto r = WriteRelease(QOR_RELEASE_OLD, out.path(), "https://dl.example.test/qor", c.signing_key, c.public_key);
    EXPECT_FALSE(r.ok());
    // CMake wraps long messages over indented lines.
    std::string said = std::regex_replace(r.out, std::regex("\\s+"), " ");
    EXPECT_NE(said.find(c.message), std::string::npos) << r.out;
    // Nothing is published, not even work files.
    EXPECT_TRUE(Names(out.path()).empty()) << base::Join(Names(out.path()), " ");
  }
}

// The Ed25519 public keys (base64 lines) a binary carries.
std::vector<std::string> CarriedKeys(const std::string& bin) {
  // An Ed25519 public key is 44 bytes in DER, which makes 60 base64 characters, hence the minimum
  // string length. With -x the whole string must match, so a longer text that merely contains a
  // key is not counted. grep exits with 1 when nothing matches, which is a valid result for a
  // build without keys, so "|| true" hides that status.
  auto r = Sh("strings -n 60 " + base::ShellQuote(bin) + " | grep -x 'MCowBQYDK2VwAyEA[A-Za-z0-9+/]*=' || true");
  EXPECT_TRUE(r.ok()) << r.err;
  return base::SplitLines(r.out);
}
std::vector<std::string> KeyOf(const std::string& pem_path) {
  // An empty path stands for a key that is not configured and adds nothing to the expected list.
  if (pem_path.empty()) return {};
  // The key is the second line of the PEM file, between the BEGIN and END lines. A missing or
  // shorter file throws and ends the test.
  return {base::SplitLines(base::ReadFile(pem_path).value()).at(1)};
}

// The keys of a current and a next public key file, sorted (the linker
// places the two texts in no set order).
std::vector<std::string> KeysOf(const std::string& current, const std::string& next) {
  auto keys = KeyOf(current);
  for (const auto& k : KeyOf(next)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}
// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Release, EachBuildCarriesExactlyItsOwnUpdateKeys) {
  // The everyday build carries the configured keys or none; a test build
  // carries the two test keys in place of them, never both sets.
  EXPECT_EQ(Sorted(CarriedKeys(QORCTL_BIN)), KeysOf(QOR_MAIN_PUBLIC_KEY, QOR_MAIN_NEXT_PUBLIC_KEY));
  for (const std::string bin : {QOR_RELEASE_OLD, QOR_RELEASE_NEW}) {
    SCOPED_TRACE(bin);
    // Comparing full lists, rather than searching for the expected keys, also catches an extra key
    // or one embedded twice.
    EXPECT_EQ(Sorted(CarriedKeys(bin)), KeysOf(QOR_TEST_PUBLIC_KEY, QOR_TEST_NEXT_PUBLIC_KEY));
  }
}

TEST(Release, RefusesAddressesThatAreNotPlainHTTPS) {
  // A plain HTTP address, a quote that would break out of the JSON string, a space, and an empty
  // address.
  for (const std::string url : {"http://dl.example.test", "https://dl.example.test/\"x", "https://a b", ""}) {
    SCOPED_TRACE(url);
    TempDir out;
    auto r = WriteRelease(QOR_RELEASE_OLD, out.path(), url);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(base::IsRegularFile(out / "qorctl-latest.json"));
  }
}

// ---------------------------------------------------------------------------
// Runs `script` as root in private mount, network and process namespaces with
// loopback up and the update server (certificates of `server`) on
// 127.0.0.1:443.
base::ProcessOutput InNamespaces(const UpdateServer& server, const std::string& work, const std::string& script) {
  // The server creates this file once it is listening, so its appearance is the signal to go on.
  // The script removes a leftover first, or an earlier run's file would end the wait too soon.
  std::string port_file = work + "/server-ports";
  std::string start;
  for (const auto& a : server.ServerArgv(port_file, 443)) start += base::ShellQuote(a) + " ";
  // A new network namespace starts with loopback down, so that comes first. The server then runs
  // in the background, logging to the work directory, and the trap stops it when the shell exits.
  // The wait lasts at most about 400 times 0.025 s, or 10 seconds, and then ends with status 97.
  // The caller's script is appended under "set -e"; it must switch that off itself if its commands
  // may fail.
  std::string full = "set -e\nip link set lo up\nrm -f " + base::ShellQuote(port_file) + "\n" + start + ">>" +
                     base::ShellQuote(work + "/server.log") + " 2>&1 &\nsrv=$!\ntrap 'kill $srv 2>/dev/null' EXIT\n" +
                     "for i in $(seq 400); do [ -f " + base::ShellQuote(port_file) +
                     " ] && break; sleep 0.025; done\n[ -f " + base::ShellQuote(port_file) +
                     " ] || { echo 'update server did not start' >&2; exit 97; }\n" + script;
  // --fork is needed because a new process namespace applies only to children of the caller. The
  // shell becomes its first process, and when it exits the kernel ends whatever still runs inside.
  // Mounts made by the script disappear with the namespace.
  return base::RealProcessRunner().Run(
      base::Command::Collect({"unshare", "--mount", "--net", "--pid", "--fork", "bash", "-c", full}));
}

// Looks for the tools first and then tries the real thing, because a container may refuse new
// namespaces even to root.
bool NamespacesAvailable() {
  if (::geteuid() != 0 || base::FindExecutable("unshare").empty() || base::FindExecutable("ip").empty()) return false;
  return base::RealProcessRunner()
      .Run(base::Command::Quiet({"unshare", "--mount", "--net", "--pid", "--fork", "ip", "link", "set", "lo", "up"}))
      .ok();
}

std::string Host() {
  std::string url = selfupdate::kManifestURL;
  return url.substr(8, url.find('/', 8) - 8);
}

// Publishes the release in `dist` on the server: the manifest and the binary
// under the names the manifest uses.
void Publish(UpdateServer& server, const std::string& dist) {
  // Stores the files under plain names; the routes below then tie URL paths to them.
  server.File("qorctl-linux-amd64", base::ReadFile(dist + "/qorctl-linux-amd64").value());
  server.File("qorctl-latest.json.sig", base::ReadFile(dist + "/qorctl-latest.json.sig").value());
  // Leaves just the path of the manifest's directory. With a host of 9 characters, 8 + 9 = 17
  // characters are dropped and the rest starts with a slash.
  std::string prefix = ManifestBase().substr(8 + Host().size());
  server.Routes({{prefix + "/qorctl-latest.json", {{"body", base::ReadFile(dist + "/qorctl-latest.json").value()}}},
                 {prefix + "/qorctl-latest.json.sig", {{"file", "qorctl-latest.json.sig"}}},
                 {prefix + "/qorctl-linux-amd64", {{"file", "qorctl-linux-amd64"}}}});
}

// Installs the release in `dist` as /usr/local/bin/qorctl (the directory
// `work`/bin) and runs `commands` there, in namespaces where the manifest's
// host is the local `server`, trusted through the system's CA bundle.
base::ProcessOutput RunInstalled(const UpdateServer& server, const TempDir& work, const std::string& dist,
                                 const std::string& commands) {
  std::string bin_dir = work / "bin";
  EXPECT_TRUE(base::MkdirAll(bin_dir, 0755));
  // The copy keeps the executable permission of the release file. It throws if the target exists,
  // so each work directory can take only one installation.
  fs::copy_file(dist + "/qorctl-linux-amd64", bin_dir + "/qorctl");
  // Sends the manifest's host name to loopback, so the unmodified binary reaches the local server
  // under its real URL.
  EXPECT_TRUE(base::WriteFile(work / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + Host() + "\n", 0644));
  std::string q = base::ShellQuote(work.path());
  // A private /opt: the updater keeps its state under /opt/qor/var.
  EXPECT_TRUE(base::MkdirAll(work / "opt", 0755));
  // Binds the prepared files over the system paths, inside the private namespace only. The whole
  // bin directory is mounted, not the single file, so that the updater can create and rename files
  // next to qorctl, and the test can inspect the result in the work directory afterwards. The
  // server's CA replaces the system bundle. "set +e" comes last: a failed mount still aborts,
  // while a failing command lets the ones after it run.
  std::string script = "mount --bind " + q + "/opt /opt\nmount --bind " + q + "/hosts /etc/hosts\nmount --bind " +
                       base::ShellQuote(bin_dir) + " /usr/local/bin\n" + "mkdir -p " + q + "/certs && cp " +
                       base::ShellQuote(server.CAFile()) + " " + q + "/certs/ca-certificates.crt\nmount --bind " + q +
                       "/certs /etc/ssl/certs\nset +e\n" + commands;
  return InNamespaces(server, work.path(), script);
}

// Starts from an empty environment, so proxy or other settings of the test machine have no
// influence. The exit status is printed as "rc=N" because the script goes on and its own status
// reflects only the last command.
constexpr const char* kRunUpdate =
    "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root /usr/local/bin/qorctl update\necho \"rc=$?\"\n";

TEST(Release, OlderReleaseUpdatesItselfToTheNewerOne) {
  if (!NamespacesAvailable()) GTEST_SKIP() << "needs root, unshare and ip (network namespaces)";
  TempDir old_dist, new_dist, work;
  ASSERT_TRUE(WriteRelease(QOR_RELEASE_OLD, old_dist.path(), ManifestBase()).ok());
  auto made = WriteRelease(QOR_RELEASE_NEW, new_dist.path(), ManifestBase());
  ASSERT_TRUE(made.ok()) << made.out;

  UpdateServer server(443, {Host()}, false);
  Publish(server, new_dist.path());
  // Runs the version command after the update, from the same path, so it shows which binary is now
  // installed.
  auto r = RunInstalled(server, work, old_dist.path(), std::string(kRunUpdate) + "/usr/local/bin/qorctl version\n");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out << r.err;
  // The trailing space marks the end of the version, so a longer version that starts the same way
  // does not match.
  EXPECT_NE(r.out.find("qorctl v1.1.0-0-gnew0000 "), std::string::npos) << r.out;
  // The installed file is now the newer release, byte for byte.
  std::string bin_dir = work / "bin";
  EXPECT_EQ(base::ReadFile(bin_dir + "/qorctl").value(), base::ReadFile(new_dist / "qorctl-linux-amd64").value());
  EXPECT_EQ(VersionOf(bin_dir + "/qorctl"), "v1.1.0-0-gnew0000");
  // Neither the backup of the old file nor the downloaded new one may stay behind after a
  // successful update.
  EXPECT_FALSE(base::IsRegularFile(bin_dir + "/qorctl.old"));
  EXPECT_FALSE(base::IsRegularFile(bin_dir + "/qorctl.new"));
}

TEST(Release, NewerReleaseRefusesTheOlderOne) {
  if (!NamespacesAvailable()) GTEST_SKIP() << "needs root, unshare and ip (network namespaces)";
  TempDir old_dist, new_dist, work;
  ASSERT_TRUE(WriteRelease(QOR_RELEASE_OLD, old_dist.path(), ManifestBase()).ok());
  ASSERT_TRUE(WriteRelease(QOR_RELEASE_NEW, new_dist.path(), ManifestBase()).ok());

  // The download server offers the older release, validly signed.
  UpdateServer server(443, {Host()}, false);
  Publish(server, old_dist.path());
  // The plain update must refuse with an error, while --check on the same manifest reports that
  // the installed version is the latest.
  auto r = RunInstalled(server, work, new_dist.path(),
                        std::string(kRunUpdate) +
                            "/usr/local/bin/qorctl update --check\necho \"rc=$?\"\n/usr/local/bin/qorctl version\n");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("rc=1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("Erro: a versao publicada v1.0.0-0-gold0000 e anterior a esta (v1.1.0-0-gnew0000); nada foi "
                       "instalado (use --allow-downgrade para voltar a ela)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Voce ja esta na versao mais recente: v1.1.0-0-gnew0000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qorctl v1.1.0-0-gnew0000 "), std::string::npos) << r.out;
  // Refusal happens on the manifest alone. The manifest and signature have "qorctl-latest" in
  // their names, so this search matches only a download of the binary.
  for (const auto& req : server.Requests()) EXPECT_EQ(req.find("qorctl-linux-amd64"), std::string::npos) << req;
  EXPECT_EQ(base::ReadFile(work / "bin/qorctl").value(), base::ReadFile(new_dist / "qorctl-linux-amd64").value());
  EXPECT_FALSE(base::IsRegularFile(work / "bin/qorctl.new"));
}

TEST(Release, OlderReleaseRefusesANewerOneSignedWithAnotherKey) {
  if (!NamespacesAvailable()) GTEST_SKIP() << "needs root, unshare and ip (network namespaces)";
  TempDir old_dist, new_dist, work;
  ASSERT_TRUE(WriteRelease(QOR_RELEASE_OLD, old_dist.path(), ManifestBase()).ok());
  ASSERT_TRUE(WriteRelease(QOR_RELEASE_NEW, new_dist.path(), ManifestBase()).ok());
  // Whoever holds the download host but not the release key can publish a
  // build and sign its manifest, only with some other key.
  SigningKey other;
  std::string manifest = base::ReadFile(new_dist / "qorctl-latest.json").value();
  // Replaces only the signature. The manifest still agrees with the binary in size and digest,
  // which leaves the signing key as the one reason to refuse.
  ASSERT_TRUE(base::WriteFile(new_dist / "qorctl-latest.json.sig", other.Sign(manifest), 0644));

  UpdateServer server(443, {Host()}, false);
  Publish(server, new_dist.path());
  auto r = RunInstalled(server, work, old_dist.path(),
                        std::string(kRunUpdate) + "/usr/local/bin/qorctl update --check\necho \"rc=$?\"\n");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.out.find("rc=0"), std::string::npos) << r.out;
  // The two lines are adjacent, so both commands failed and the second wrote nothing to standard
  // output before its status.
  EXPECT_NE(r.out.find("rc=1\nrc=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Erro: manifesto recusado: assinatura nao confere com a chave publica de atualizacao deste "
                       "qorctl\n"),
            std::string::npos)
      << r.err;
  // The --check path wraps the same refusal in its own prefix, which tells its message from that
  // of the plain update.
  EXPECT_NE(r.err.find("Erro: verificando atualizacao: manifesto recusado: assinatura nao confere"), std::string::npos)
      << r.err;
  // Nothing was downloaded and the installed file is the older release.
  for (const auto& req : server.Requests()) EXPECT_EQ(req.find("qorctl-linux-amd64"), std::string::npos) << req;
  // Without a request the loop above would pass with nothing to look at; this shows that the
  // server was really asked.
  EXPECT_FALSE(server.Requests().empty());
  EXPECT_EQ(base::ReadFile(work / "bin/qorctl").value(), base::ReadFile(old_dist / "qorctl-linux-amd64").value());
  EXPECT_FALSE(base::IsRegularFile(work / "bin/qorctl.new"));
}

// ---------------------------------------------------------------------------
// A minimal Debian root (debootstrap --variant=minbase), made once per
// machine under QOR_TEST_ROOTS (default /var/cache/qorctl-test-roots).
class DebianRoot : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip in SetUp keeps the test body from running, so the body can rely on root, the tools and
  // a usable root_. The cheap checks come before the slow creation of the root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (debootstrap and chroot)";
    if (base::FindExecutable("debootstrap").empty()) GTEST_SKIP() << "debootstrap is not installed (scripts/deps)";
    if (base::FindExecutable("chroot").empty()) GTEST_SKIP() << "chroot is not available";
    if (!NamespacesAvailable()) GTEST_SKIP() << "needs unshare and ip (mount and network namespaces)";
    const char* env = std::getenv("QOR_TEST_ROOTS");
    // A variable that is set but empty counts as unset.
    std::string cache = env != nullptr && *env != '\0' ? env : "/var/cache/qorctl-test-roots";
    auto made = base::RealProcessRunner().Run(
        base::Command::Collect({std::string(QOR_TEST_DATA) + "/make_root.sh", GetParam(), cache}));
    // A root that cannot be made, for instance without a package mirror, skips the test with the
    // script's error text instead of failing it.
    if (!made.ok()) GTEST_SKIP() << "no " << GetParam() << " root: " << base::TrimSpace(made.err);
    root_ = base::TrimSpace(made.out);
  }
  // Path printed by make_root.sh. The tree is shared between runs, so tests have to work on a
  // layer or a copy and leave it unchanged.
  std::string root_;
};

TEST_P(DebianRoot, ReleaseBinaryWorksOnAMinimalSystem) {
  TempDir dist, work;
  // A release build that trusts the test key, which signs the manifest.
  auto made = WriteRelease(QOR_RELEASE_NEW, dist.path(), ManifestBase());
  ASSERT_TRUE(made.ok()) << made.out;
  UpdateServer server(443, {Host()}, false);
  // Announces a version above that of the release build, so the check must report an update. Only
  // "update --check" runs in this test, so there is no route for the binary, and the size and
  // digest are never compared with a file.
  std::string manifest = nlohmann::json{
      {"version", "v9.9.9-0-gfeed000"},
      {"created", "2026-03-01T12:00:00Z"},
      {"size", 2000000},
      {"url", ManifestBase() + "/qorctl-linux-amd64"},
      {"sha256",
       std::string(64, '0')}}.dump();
  // The signature covers these exact bytes; the same string has to be served as the body, without
  // being serialized again.
  server.File("manifest.sig", SigningKey(QOR_TEST_SIGNING_KEY).Sign(manifest));
  std::string prefix = ManifestBase().substr(8 + Host().size());
  server.Routes({{prefix + "/qorctl-latest.json", {{"body", manifest}}},
                 {prefix + "/qorctl-latest.json.sig", {{"file", "manifest.sig"}}}});

  // What goes into the root on top of the cached one.
  std::string seed = work / "seed";
  // Takes an absolute path as seen from inside the root and writes it below the seed directory,
  // which the script later copies over the root. A fatal assertion leaves only this lambda.
  auto put = [&](const std::string& abs, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(seed + abs), 0755));
    ASSERT_TRUE(base::WriteFile(seed + abs, content, mode));
  };
  put("/usr/local/bin/qorctl", base::ReadFile(dist / "qorctl-linux-amd64").value(), 0755);
  // The host must be found here: the name service file below lists modules a static binary cannot
  // load, and the configured name server does not answer.
  put("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + Host() + "\n");
  // Modules this binary could never load, and no DNS server at all.
  put("/etc/nsswitch.conf",
      "passwd: files systemd\ngroup: files systemd\nhosts: files mymachines resolve [!UNAVAIL=return] myhostname "
      "dns\n");
  put("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  put("/etc/ssl/certs/ca-certificates.crt", base::ReadFile(server.CAFile()).value());
  config::Config cfg = config::NewDefault();
  cfg.Crypt.Key = "k3yForTheRootTestOnly0123456789a";
  cfg.Tenant.Slug = "acme";
  // Two configurations that differ only in the slug: "acme" is installed and backed up, and
  // "changed" later overwrites it, so that a restore has something to undo.
  put("/opt/qor/etc/qor.yml", config::Marshal(cfg).value(), 0600);
  cfg.Tenant.Slug = "changed";
  put("/changed.yml", config::Marshal(cfg).value(), 0600);
  // With these scripts every docker call succeeds and every systemctl call fails with status 3,
  // whatever the arguments.
  put("/usr/local/bin/docker", "#!/bin/sh\nexit 0\n", 0755);
  put("/usr/local/bin/systemctl", "#!/bin/sh\nexit 3\n", 0755);
  ASSERT_TRUE(base::MkdirAll(work / "results", 0755));

  std::string w = base::ShellQuote(work.path());
  // Stacks a writable overlay on the cached root, or copies it where overlay mounts are refused;
  // either way the cache stays unchanged. The function q takes a result name and then qorctl's
  // arguments, and leaves NAME.out, NAME.err and NAME.rc in the results directory. The order
  // matters for the round trip: back up, read the archive path from the printed message, overwrite
  // the configuration, restore, and copy the result out as restored.yml.
  std::string script = "r=" + w + "/root\nmkdir -p $r " + w + "/upper " + w + "/work\n" +
                       "if ! mount -t overlay overlay -o lowerdir=" + base::ShellQuote(root_) + ",upperdir=" + w +
                       "/upper,workdir=" + w + "/work $r 2>/dev/null; then cp -a " + base::ShellQuote(root_) +
                       "/. $r/; fi\n"
                       "cp -a " +
                       w +
                       "/seed/. $r/\nmount -t proc proc $r/proc\nmkdir -p $r/results\n"
                       "mount --bind " +
                       w +
                       "/results $r/results\nset +e\n"
                       "q() { n=$1; shift; env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
                       "HOME=/root TERM=dumb chroot $r /usr/local/bin/qorctl \"$@\" >$r/results/$n.out "
                       "2>$r/results/$n.err </dev/null; echo $? >$r/results/$n.rc; }\n"
                       "q version version\nq help --help\nq generate generate\nq show config show\n"
                       "q backup --skip-prereqs backup --config\n"
                       "a=$(sed -n 's/.*Backup salvo em: \\([^ ]*\\).*/\\1/p' $r/results/backup.out)\n"
                       "cp $r/changed.yml $r/opt/qor/etc/qor.yml\n"
                       "env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb "
                       "chroot $r "
                       "/usr/local/bin/qorctl --skip-prereqs restore \"$a\" --config --yes >$r/results/restore.out "
                       "2>$r/results/restore.err </dev/null; echo $? >$r/results/restore.rc\n"
                       "cp $r/opt/qor/etc/qor.yml $r/results/restored.yml\n"
                       "q check update --check\n"
                       "chroot $r /bin/sh -c 'ldd --version 2>&1 | head -n1' >$r/results/glibc\n";
  auto r = InNamespaces(server, work.path(), script);
  // Covers the setup. Once the script has switched "set -e" off, a failing qorctl call shows only
  // in its own .rc file.
  ASSERT_TRUE(r.ok()) << r.out << r.err;

  // A missing file reads as empty text, so a command that never ran fails its comparison instead
  // of throwing.
  auto result = [&](const std::string& name) { return base::ReadFile(work / ("results/" + name)).value_or(""); };
  auto expectRan = [&](const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base::TrimSpace(result(name + ".rc")), "0") << result(name + ".out") << result(name + ".err");
  };
  std::string version = VersionOf(QOR_RELEASE_NEW);
  // Adds the suite and the root's C library version to every failure below, which helps when only
  // one of the roots fails.
  SCOPED_TRACE(GetParam() + ": " + result("glibc"));
  for (const std::string name : {"version", "help", "generate", "show", "backup", "restore", "check"}) expectRan(name);
  // rfind with position 0 tests for a prefix: it gives 0 only if the output starts with this text.
  EXPECT_EQ(result("version.out").rfind("qorctl " + version + " ", 0), 0u) << result("version.out");
  EXPECT_NE(result("help.out").find("generate"), std::string::npos) << result("help.out");
  EXPECT_NE(result("generate.out").find("# === Stack: manager ==="), std::string::npos);
  EXPECT_NE(result("generate.out").find("# === Stack: s3 ==="), std::string::npos);
  EXPECT_NE(result("show.out").find("acme"), std::string::npos) << result("show.out");
  EXPECT_NE(result("backup.out").find("Backup salvo em: "), std::string::npos) << result("backup.out");
  EXPECT_NE(result("restored.yml").find("acme"), std::string::npos);
  // With the line above this proves that restore replaced the overwritten file: the old slug is
  // back and the new one is gone.
  EXPECT_EQ(result("restored.yml").find("changed"), std::string::npos);
  // An exact match, so any extra warning on standard output, for example about name lookup, would
  // fail the test.
  EXPECT_EQ(result("check.out"), "Nova versao disponivel: v9.9.9-0-gfeed000 (atual: " + version +
                                     ")\nExecute 'qorctl update' para atualizar.\n")
      << result("check.err");
}

// Each value is both the suite passed to make_root.sh and the suffix of the test name, so it may
// contain only characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(Suites, DebianRoot, ::testing::Values("bullseye", "bookworm"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace qor::testing
