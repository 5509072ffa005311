#pragma once
// End-to-end harness for `qorctl update`: the built binary's manifest address
// is fixed, so each run happens in a private network namespace whose
// loopback carries the test server on port 443, inside a sandbox whose
// /etc/hosts names the download host as 127.0.0.1 and whose system CA
// bundle is the test authority. The qorctl that runs is a copy under
// /opt/qor/lib reached through the link /opt/qor/bin/qorctl, so an update
// replaces that copy and never the build's own binary. That copy is the
// build of qorctl that trusts the test update key, whose private half signs
// the manifests published here; it also trusts the test's next key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fakes/sandbox.hpp"
#include "selfupdate/signing.hpp"
#include "selfupdate/update_server.hpp"
#include "selfupdate/updater.hpp"

namespace qor::testing {

class UpdateE2E : public ::testing::Test {
 protected:
  static constexpr const char* kLink = "/opt/qor/bin/qorctl";
  static constexpr const char* kInstalled = "/opt/qor/lib/qorctl";

  void SetUp() override {
    if (!SandboxAvailable() || base::FindExecutable("ip").empty()) GTEST_SKIP() << "needs root, unshare and ip";
    if (!base::RealProcessRunner()
             .Run(base::Command::Quiet({"unshare", "--net", "ip", "link", "set", "lo", "up"}))
             .ok()) {
      GTEST_SKIP() << "network namespaces not available";
    }
    std::string url = selfupdate::kManifestURL;
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    host_ = url.substr(8, url.find('/', 8) - 8);
    if (host_.find(':') != std::string::npos) GTEST_SKIP() << "manifest address with a port";

    server_ = std::make_unique<UpdateServer>(443, std::vector<std::string>{host_}, false);
    sb_.WriteHostFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + host_ + "\n");
    sb_.WriteHostFile("/etc/ssl/certs/ca-certificates.crt", base::ReadFile(server_->CAFile()).value());

    std::filesystem::create_directories(std::filesystem::path(sb_.HostPath(kLink)).parent_path());
    ASSERT_EQ(::symlink("../lib/qorctl", sb_.HostPath(kLink).c_str()), 0);
    Install(QOR_E2E_SIGNED_BIN);

    auto v = sb_.Run({"version"});
    ASSERT_EQ(v.exit_code, 0) << v.err;
    auto words = base::Split(v.out, ' ');
    ASSERT_GE(words.size(), 2u) << v.out;
    own_version_ = words[1];
  }

  // Puts a copy of `bin` where the link points, in place of any earlier one.
  void Install(const std::string& bin) {
    std::filesystem::create_directories(std::filesystem::path(sb_.HostPath(kInstalled)).parent_path());
    std::filesystem::copy_file(bin, sb_.HostPath(kInstalled), std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(sb_.HostPath(kInstalled).c_str(), 0755), 0);
    struct stat st {};
    ASSERT_EQ(::stat(sb_.HostPath(kInstalled).c_str(), &st), 0);
    original_ = st;
  }

  // Publishes `content` as the build of `version` (digest as given, or the
  // true one), with the manifest signed by `key` (the test key by default;
  // nullptr publishes no signature) and created at `created`.
  std::string Publish(const std::string& version, const std::string& content, const std::string& digest = "",
                      const SigningKey* key = &TestKey(), const std::string& created = "2026-03-01T12:00:00Z") {
    server_->File("build.bin", content);
    auto out = base::RealProcessRunner().Run(base::Command::Collect({"sha256sum", server_->dir() + "/build.bin"}));
    EXPECT_TRUE(out.ok()) << out.err;
    std::string sum = out.out.substr(0, 64);
    std::string manifest = nlohmann::json{{"version", version},
                                          {"created", created},
                                          {"size", content.size()},
                                          {"url", "https://" + host_ + "/dl/qorctl"},
                                          {"sha256", digest.empty() ? sum : digest}}
                               .dump();
    nlohmann::json routes = {{"/qorctl-latest.json", {{"body", manifest}}}, {"/dl/qorctl", {{"file", "build.bin"}}}};
    if (key != nullptr) {
      server_->File("manifest.sig", key->Sign(manifest));
      routes["/qorctl-latest.json.sig"] = {{"file", "manifest.sig"}};
    }
    server_->Routes(routes);
    return sum;
  }

  // The keys the installed test build trusts: the current and the next one.
  static const SigningKey& TestKey() {
    static const SigningKey key(QOR_TEST_SIGNING_KEY);
    return key;
  }
  static const SigningKey& NextTestKey() {
    static const SigningKey key(QOR_TEST_NEXT_SIGNING_KEY);
    return key;
  }

  // A shell script of a little over the smallest build size that prints
  // `tag`, and reports itself as qorctl `version` when asked.
  static std::string Build(const std::string& tag, const std::string& version = "v9.9.9") {
    std::string head = "#!/bin/sh\n[ \"$1\" = version ] && { echo 'qorctl " + version +
                       " (commit: 0000000)'; exit 0; }\necho " + tag + "\n";
    return head + std::string(selfupdate::kMinDownloadBytes + 100 - head.size(), '#');
  }

  // Runs the installed copy (through its link) with `args`.
  RunResult Qorctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::string port_file = sb_.dir() + "/server-ports";
    std::string server;
    for (const auto& a : server_->ServerArgv(port_file, 443)) server += base::ShellQuote(a) + " ";
    std::string script =
        "set -e\nrm -f " + base::ShellQuote(port_file) + "\nip link set lo up\n" + server + ">>" +
        base::ShellQuote(sb_.dir() + "/server.log") + " 2>&1 &\nsrv=$!\ntrap 'kill $srv 2>/dev/null' EXIT\n" +
        "for i in $(seq 400); do [ -f " + base::ShellQuote(port_file) + " ] && break; sleep 0.025; done\n[ -f " +
        base::ShellQuote(port_file) +
        " ] || { echo 'update server did not start' >&2; exit 97; }\nset +e\n\"$@\"\nrc=$?\nexit $rc\n";
    std::vector<std::string> argv = {"unshare", "--net", "bash", "-c", script, "qorctl-netns"};
    for (auto& a : sb_.CommandLine(args, env)) argv.push_back(a == QORCTL_BIN ? std::string(kLink) : a);

    return sb_.RunArgv(argv);
  }

  bool Requested(const std::string& path) const {
    for (const auto& r : server_->Requests()) {
      if (r == path) return true;
    }
    return false;
  }
  bool Downloaded() const {
    for (const auto& r : server_->Requests()) {
      if (r == "/dl/qorctl") return true;
    }
    return false;
  }
  // The copy is in place, behind its link, with no work files beside it.
  void ExpectUntouched() {
    // The very same file: an update only ever replaces it by a rename.
    struct stat st {};
    ASSERT_EQ(::stat(sb_.HostPath(kInstalled).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, original_.st_ino);
    EXPECT_EQ(st.st_size, original_.st_size);
    EXPECT_EQ(st.st_mtime, original_.st_mtime);
    EXPECT_FALSE(sb_.HostExists(std::string(kInstalled) + ".new"));
    EXPECT_FALSE(sb_.HostExists(std::string(kInstalled) + ".old"));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(sb_.HostPath(kLink), ec).string(), "../lib/qorctl");
  }

  Sandbox sb_;
  std::unique_ptr<UpdateServer> server_;
  std::string host_;
  std::string own_version_;
  struct stat original_ {};
};

}  // namespace qor::testing
