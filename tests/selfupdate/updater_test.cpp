/*
 * Drives the updater against a local HTTPS server: a test publishes a signed manifest and a build,
 * runs Check or Update, then compares the error text, the installed file, the work files beside
 * it, the log lines and the paths requested. The fixture's tests share one server and one signing
 * key, so SetUp empties the routes and the request log first; the directory tree, clock and log
 * list are new for each test. Publishing replaces the whole route table, so a test that needs a
 * special route publishes first and then alters the table. Stage hooks disturb files between the
 * updater's steps.
 */
#include "selfupdate/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "fakes/fakes.hpp"
#include "selfupdate/signing.hpp"
#include "selfupdate/update_server.hpp"

namespace qor::selfupdate {
namespace {

using qor::testing::SigningKey;
using qor::testing::TempDir;
using qor::testing::UpdateServer;
using json = nlohmann::json;

// The version the updater under test takes itself to be. Published versions are newer, equal or
// older relative to this, so changing it shifts the meaning of the cases below.
constexpr const char* kOwnVersion = "v1.2.0";

// A shell script of exactly `size` bytes that prints `tag`, and reports
// itself as qorctl `version` when asked, as a real build does.
std::string Build(size_t size, const std::string& tag, const std::string& version = "v1.3.0") {
  // After installing a build the updater runs it with `version` and compares the answer with the
  // manifest. The default here therefore has to match the v1.3.0 that most tests publish;
  // otherwise the install is rolled back.
  std::string head = "#!/bin/sh\n[ \"$1\" = version ] && { echo 'qorctl " + version +
                     " (commit: 0000000)'; exit 0; }\necho " + tag + "\nexit 0\n";
  // The padding is one long shell comment after `exit 0`, so it adds bytes without changing what
  // the script does. `size` must be larger than the head plus the final newline, since the
  // subtraction is unsigned and would wrap to a huge length.
  return head + std::string(size - head.size() - 1, '#') + "\n";
}

// A signed manifest as a release writes it; `extra` adds or replaces fields.
std::string Manifest(const std::string& version, const std::string& url, const std::string& sha256, size_t size,
                     const json& extra = json::object()) {
  // The defaults describe a manifest that passes the field checks as long as the arguments do. The
  // creation time lies before the fixture's clock, so it is not taken for a future date.
  json m = {
      {"version", version}, {"created", "2026-03-01T12:00:00Z"}, {"size", size}, {"url", url}, {"sha256", sha256}};
  // Fields of the same name are overwritten. A null in `extra` is stored as a JSON null and does
  // not erase the key, which is how the tests present a field as missing.
  m.update(extra);
  return m.dump();
}

// The digest as an independent tool computes it.
std::string Sha256sum(const std::string& path) {
  // sha256sum prints the digest, blanks and then the file name, so the first 64 characters are the
  // digest in lower-case hex.
  auto out = base::RealProcessRunner().Run(base::Command::Collect({"sha256sum", path}));
  EXPECT_TRUE(out.ok()) << out.err;
  return out.out.substr(0, 64);
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, and plain char may be signed.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// lstat looks at the name itself and not at what it points to, so a link left behind counts as
// existing even when its target is gone.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Fixture with an installed old build in real/ that is reached through a relative link in bin/,
// the arrangement the updater has to preserve. googletest makes a new object for each test, so the
// non-static members start afresh while the static server and key carry over.
class UpdaterTest : public ::testing::Test {
 protected:
  // Making the certificates, starting the server process and generating the key all run outside
  // programs, so this is done once for the suite.
  static void SetUpTestSuite() {
    server_ = new UpdateServer();
    key_ = new SigningKey();
  }
  // Deleting the server kills and reaps its child process. The pointers are reset so that a later
  // set-up of the suite starts from null.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    // The server outlives the single test. Without these two calls a test would see the routes of
    // the one before, and its request log would hold requests it never made. With the table empty,
    // the server answers 404.
    server_->Routes(json::object());
    server_->ClearRequests();
    ASSERT_TRUE(base::MkdirAll(tmp_ / "real", 0755));
    ASSERT_TRUE(base::MkdirAll(tmp_ / "bin", 0755));
    ASSERT_TRUE(base::WriteFile(target(), old_build_, 0755));
    // The link text is relative to bin/, so ../real/qorctl leads to target(). ExpectUntouched
    // compares this very text, not just where it leads.
    ASSERT_EQ(::symlink("../real/qorctl", link().c_str()), 0);
  }

  std::string target() const { return tmp_ / "real/qorctl"; }
  std::string link() const { return tmp_ / "bin/qorctl"; }

  // Options for an updater that stays within the test's directory and server. self_exe is the
  // link, so an ordinary update has to resolve it first, and fallback_exe names a path that does
  // not exist, so falling back unasked would fail.
  UpdaterOptions Options() const {
    UpdaterOptions o;
    o.manifest_url = server_->URL("/qorctl-latest.json");
    o.ca_file = server_->CAFile();
    o.self_exe = link();
    o.fallback_exe = tmp_ / "nowhere/qorctl";
    o.public_keys = {key_->PublicPEM()};
    // The directory is not created here. Tests that expect a record without making var first
    // thereby rely on the updater to create it.
    o.state_dir = tmp_ / "var";
    // The option holds a pointer to the fixture's clock, so the clock has to outlive the updaters
    // made from these options. As a member it does, since the updaters are locals of the test
    // body.
    o.clock = &clock_;
    return o;
  }
  // Each call builds a new updater, as a new run of the program would. What one run leaves for the
  // next is therefore what it wrote to disk, above all in state_dir.
  Updater Make(UpdaterOptions o) const { return NewUpdater(kOwnVersion, logger_, std::move(o)); }
  Updater Make() const { return Make(Options()); }

  // The routes that serve `manifest` at `path` with its signature (by the
  // test key unless `signature` is given) next to it.
  static json Signed(const std::string& manifest, const std::string& path = "/qorctl-latest.json",
                     const std::string* signature = nullptr) {
    // The signature is served from a file because its raw bytes are generally not valid UTF-8 and
    // could not travel in the JSON route table. A null pointer means sign here with the test key,
    // while a pointer to an empty string publishes an empty signature. There is one manifest.sig,
    // so a second call replaces the first one's bytes.
    server_->File("manifest.sig", signature != nullptr ? *signature : key_->Sign(manifest));
    return {{path, {{"body", manifest}}}, {path + ".sig", {{"file", "manifest.sig"}}}};
  }

  // Publishes `content` as the build of `version`, with a signed manifest
  // that names `digest` when given, else the file's true digest, and the
  // content's size; `extra` adds or replaces manifest fields.
  std::string Publish(const std::string& version, const std::string& content, const std::string& digest = "",
                      const std::string& download_path = "/dl/qorctl", const json& extra = json::object()) {
    // The build is written first because its digest is taken from the file the server will send,
    // and the manifest needs that digest before it can be signed.
    server_->File("build.bin", content);
    std::string sum = Sha256sum(server_->dir() + "/build.bin");
    // `extra` is merged before signing, so even a manifest with absurd fields carries a valid
    // signature and gets as far as the field checks.
    json routes =
        Signed(Manifest(version, server_->URL(download_path), digest.empty() ? sum : digest, content.size(), extra));
    // The build is served here whatever download_path says. With another path the manifest names
    // an address without a route, which gives a 404 unless the test adds one, such as a redirect
    // that ends here.
    routes["/dl/qorctl"] = {{"file", "build.bin"}};
    server_->Routes(routes);
    // The true digest is returned even when the manifest was given another one.
    return sum;
  }

  std::string Installed() const { return base::ReadFile(target()).value_or("<missing>"); }
  // Looks for requests whose path begins with /dl/; rfind with position 0 tests just the
  // beginning. A redirect address such as /r1 does not count, so tests that use one compare the
  // request list themselves.
  bool Downloaded() const {
    for (const auto& r : server_->Requests()) {
      if (r.rfind("/dl/", 0) == 0) return true;
    }
    return false;
  }
  // The installed file is untouched and no work file is left next to it.
  void ExpectUntouched() const {
    // The content is compared, so putting the old build back after a failed install also counts as
    // untouched.
    EXPECT_EQ(Installed(), old_build_);
    EXPECT_FALSE(Exists(target() + ".new"));
    EXPECT_FALSE(Exists(target() + ".old"));
    char buf[256] = {0};
    // readlink adds no terminating zero. The buffer starts as zeros and its last byte is withheld
    // from the call, so the text is terminated in any case.
    ASSERT_GT(::readlink(link().c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "../real/qorctl");
  }

  static UpdateServer* server_;
  static SigningKey* key_;
  TempDir tmp_;
  // This host's clock: 2027-06-01T00:00:00Z, after every creation time the
  // tests publish unless they mean otherwise.
  mutable qor::testing::FakeClock clock_{qor::testing::FakeClock::time_point(std::chrono::seconds(1811808000))};
  std::string old_build_ = "#!/bin/sh\necho old-build\n";
  // 1048576 + 4096 = 1052672 bytes, a little above the 1048576 that is the smallest size a
  // manifest may state. Tests that use a 1 MiB file system or shift the size by a few bytes depend
  // on this number.
  std::string new_build_ = Build(1048576 + 4096, "new-build");
  std::vector<std::string> logs_;
  // The logger appends each line to logs_ through `this`. It is declared after logs_, so the list
  // is built before it and destroyed after it.
  mutable log::Logger logger_{log::Level::Info, [this](std::string_view l) { logs_.emplace_back(l); }};
};

UpdateServer* UpdaterTest::server_ = nullptr;
SigningKey* UpdaterTest::key_ = nullptr;

// --- Check -----------------------------------------------------------------

TEST_F(UpdaterTest, CheckOrdersVersionsByTheirNumbers) {
  // Ours is v1.2.0.
  struct Case {
    std::string published;
    // Both false means the published version equals ours. The two are separate so that an older
    // version can be reported without being offered.
    bool available, older;
  } cases[] = {
      {"v1.2.0", false, false},            // the same version
      {"v1.3.0", true, false},             // a newer one
      {"v1.10.0", true, false},            // numbers, not text: 10 > 2
      {"v1.2.0-3-gabc1234", true, false},  // commits after the same tag
      {"v2.0.0", true, false},
      {"v1.1.9", false, true},  // an older one is not offered
      {"v0.9.99-7-gffff000", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    // Every case is published with the same creation time. The cases share one state directory,
    // and a manifest as old as the recorded one is still accepted, so the replay rule does not
    // disturb the version comparison.
    Publish(c.published, new_build_);
    auto r = Make().Check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->available, c.available);
    EXPECT_EQ(r->older, c.older);
    EXPECT_EQ(r->info.Version, c.published);
    EXPECT_EQ(r->info.URL, server_->URL("/dl/qorctl"));
    EXPECT_EQ(r->info.SHA256.size(), 64u);
    EXPECT_EQ(r->info.Size, new_build_.size());
  }
  // The request log was not cleared between the cases, so this one check covers them all: Check
  // fetches no binary even when a newer version is available.
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, ManifestThatNoReleaseWritesIsRefused) {
  struct Case {
    std::string name;
    // Fields laid over a good manifest; null stands for a missing one. A list of two shows that
    // the missing names are reported together, in the order size, sha256.
    json fields;
    std::string message;
  } cases[] = {
      {"version in other letters", {{"version", "V1.3.0"}}, "manifesto recusado: versao \"V1.3.0\" fora do formato"},
      {"version with a blank", {{"version", "v1.3.0 "}}, "manifesto recusado: versao \"v1.3.0 \" fora do formato"},
      {"version without numbers", {{"version", "latest"}}, "manifesto recusado: versao \"latest\" fora do formato"},
      {"no creation time", {{"created", nullptr}}, "manifesto recusado: faltam os campos created"},
      {"no size nor digest",
       {{"size", nullptr}, {"sha256", nullptr}},
       "manifesto recusado: faltam os campos size, sha256"},
      {"local time",
       {{"created", "2026-03-01T12:00:00-03:00"}},
       "manifesto recusado: data de criacao \"2026-03-01T12:00:00-03:00\" fora do formato AAAA-MM-DDTHH:MM:SSZ"},
      {"no such day", {{"created", "2026-02-30T12:00:00Z"}}, "manifesto recusado: data de criacao \"2026-02-30"},
      // Years no release carries, whatever the clocks say.
      {"the last day there is",
       {{"created", "9999-12-31T23:59:59Z"}},
       "manifesto recusado: data de criacao \"9999-12-31T23:59:59Z\" fora do formato AAAA-MM-DDTHH:MM:SSZ (anos 2000 a "
       "2099)"},
      {"year zero", {{"created", "0000-01-01T00:00:00Z"}}, "manifesto recusado: data de criacao \"0000-01-01"},
      {"last century", {{"created", "1999-12-31T23:59:59Z"}}, "manifesto recusado: data de criacao \"1999-12-31"},
      {"next century", {{"created", "2100-01-01T00:00:00Z"}}, "manifesto recusado: data de criacao \"2100-01-01"},
      {"size too small for a build",
       {{"size", 1048575}},
       "manifesto recusado: tamanho 1048575 fora do intervalo aceito (1048576 a 1073741824 bytes)"},
      {"size as text", {{"size", "2000000"}}, "decodificando resposta: campo size deve ser um numero inteiro"},
      {"negative size", {{"size", -1}}, "decodificando resposta: campo size deve ser um numero inteiro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The altered manifest is signed with the right key and the build behind it is genuine, so the
    // refusal can come from the altered field alone. The size limit is tested one byte below its
    // lower end: 1048575 against 1048576.
    Publish("v1.3.0", new_build_, "", "/dl/qorctl", c.fields);
    auto r = Make().Check();
    ASSERT_FALSE(r);
    // Compared as a prefix because some cases give just the start of the message. For the day that
    // does not exist, the text is cut after the date.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, CheckReportsStatusOtherThan200) {
  // No route: the server answers 404.
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor retornou status 404");

  // The body is valid JSON, so the error shows that the status is judged before the body is looked
  // at.
  server_->Routes({{"/qorctl-latest.json", {{"status", 500}, {"body", "{}"}}}});
  r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor retornou status 500");
}

TEST_F(UpdaterTest, CheckRefusesABodyThatIsNotJSON) {
  // The page is properly signed, which leaves parsing as the step that has to refuse it.
  server_->Routes(Signed("<html>manutencao</html>"));
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("decodificando resposta: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckFollowsRedirectsUpToTen) {
  json routes = json::object();
  // Builds the chain /m0 to /m1 and so on up to /m9 to /m10, which is ten redirects when starting
  // at /m0.
  for (int i = 0; i < 10; ++i) {
    routes["/m" + std::to_string(i)] = {{"status", 302}, {"location", server_->URL("/m" + std::to_string(i + 1))}};
  }
  // Check does not download, so a well-formed digest of zeros and an invented size within the
  // accepted range are enough here.
  routes.update(Signed(Manifest("v9.0.0", server_->URL("/dl/qorctl"), std::string(64, '0'), 2000000), "/m10"));
  // The signature is looked up next to the address asked for, not where
  // the redirects led.
  routes["/m0.sig"] = routes["/m10.sig"];
  // With the route beside /m10 gone, a client that looked for the signature where the redirects
  // ended would get a 404 and the check would fail.
  routes.erase("/m10.sig");
  server_->Routes(routes);

  auto o = Options();
  o.manifest_url = server_->URL("/m0");  // ten redirects to reach /m10
  auto r = Make(o).Check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.Version, "v9.0.0");
  EXPECT_TRUE(r->available);
  EXPECT_EQ(server_->Requests().back(), "/m0.sig");

  // Starting at /mx adds one hop before the same ten. Everything else stays as it was when the
  // check passed, so the failure comes from the length of the chain.
  routes["/mx"] = {{"status", 302}, {"location", server_->URL("/m0")}};  // eleven
  server_->Routes(routes);
  o.manifest_url = server_->URL("/mx");
  r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckNeverReadsTheManifestOverPlainHTTP) {
  server_->Routes({{"/qorctl-latest.json", {{"status", 302}, {"location", server_->PlainURL("/plain.json")}}},
                   {"/plain.json", {{"body", Manifest("v6.6.6", "https://x/q", "00", 2000000)}}}});
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
  // An error alone would not show how far the client went. The log must also lack the path,
  // meaning that the redirect was refused before a request for it was sent.
  for (const auto& req : server_->Requests()) EXPECT_NE(req, "/plain.json");
}

TEST_F(UpdaterTest, CheckVerifiesTheServerCertificate) {
  // What is published is valid in every other respect, so the certificate remains as the one
  // reason to fail.
  Publish("v2.0.0", new_build_);
  auto o = Options();
  o.ca_file.clear();  // the system's roots do not know the test authority
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckReportsAnUnreachableServer) {
  auto o = Options();
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once and
  // the test need not wait for a timeout.
  o.manifest_url = "https://127.0.0.1:1/qorctl-latest.json";
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckGivesUpOnAStallingServer) {
  server_->Routes({{"/qorctl-latest.json", {{"stall", true}}}});
  auto o = Options();
  // The default limit is 30 seconds; this one is short so that the test ends soon. The stalling
  // server sends no usable answer, so the limit is what ends the check.
  o.check_timeout = std::chrono::milliseconds(400);
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, HttpClientHasTheProgramsLimits) {
  // Built without options, so this is the updater as the program itself uses it. The test looks at
  // settings and makes no request.
  auto u = NewUpdater(kOwnVersion, logger_);
  EXPECT_EQ(u.httpClient(std::chrono::seconds(30)).timeout, std::chrono::seconds(30));
  EXPECT_TRUE(u.httpClient(std::chrono::seconds(300)).ca_file.empty());
  EXPECT_EQ(UpdaterOptions{}.check_timeout, std::chrono::seconds(30));
  EXPECT_EQ(UpdaterOptions{}.update_timeout, std::chrono::seconds(300));
  EXPECT_EQ(std::string(UpdaterOptions{}.manifest_url).substr(0, 8), "https://");
  EXPECT_TRUE(std::string(kManifestURL).ends_with("/qorctl-latest.json"));
  // Unless told otherwise, an updater trusts the keys this build carries,
  // keeps its state under /opt/qor/var and goes back to no older version.
  EXPECT_EQ(UpdaterOptions{}.public_keys,
            (std::vector<std::string>{build::kUpdatePublicKey, build::kUpdateNextPublicKey}));
  EXPECT_EQ(UpdaterOptions{}.state_dir, "/opt/qor/var");
  EXPECT_FALSE(UpdaterOptions{}.allow_downgrade);
}

TEST_F(UpdaterTest, CheckIgnoresProxyVariables) {
  Publish("v2.0.0", new_build_);
  // A proxy that does not exist: taking it from the environment would fail.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // The variables are removed again before the first assertion, because a failing ASSERT leaves
  // the test at once and they would stay set for the tests that follow in this process.
  auto r = Make().Check();
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.Version, "v2.0.0");
}

// --- Signature ---------------------------------------------------------------

constexpr const char* kRefusedByKey =
    "manifesto recusado: assinatura nao confere com a chave publica de atualizacao deste qorctl";
// Expected when there is no usable key at all, which is a different case from a signature that
// does not match the keys there are. Both texts are compared whole, so a new wording in the
// updater has to be repeated here.
constexpr const char* kNoKey =
    "este qorctl foi compilado sem chave publica de atualizacao e recusa toda atualizacao; instale uma versao "
    "publicada";

// Each case turns the same good manifest into a set of routes with one thing wrong about the
// signature. Check and Update must then give the same error and ask for nothing beyond the
// manifest and its signature.
TEST_F(UpdaterTest, ManifestWithoutAValidSignatureIsRefusedBeforeAnyDownload) {
  SigningKey other;
  struct Case {
    std::string name;
    // Serves a manifest, maybe a signature, and the build; the routes it sets.
    std::function<json(const std::string& manifest)> routes;
    std::string message;
  } cases[] = {
      {"signed with another key",
       [&](const std::string& m) {
         // Signed writes the bytes to the server's directory before it returns, so a pointer to
         // this local string is enough.
         std::string sig = other.Sign(m);
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"manifest changed after signing",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m);
         std::string changed = m;
         // The replacement has the same six characters' length, so the manifest remains valid JSON
         // of the same size and differs in one digit.
         changed.replace(changed.find("v1.3.0"), 6, "v1.3.1");
         return Signed(changed, "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"one byte added after signing",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m);
         // The added newline leaves the JSON value as it was. The refusal shows that the signature
         // covers the bytes received and not the parsed content.
         return Signed(m + "\n", "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"garbled signature",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m);
         // Flips one bit and keeps the length at 64, so the case gets past the length check and
         // has to fail in the verification itself.
         sig[10] = static_cast<char>(sig[10] ^ 0x01);
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"signature cut short",
       [&](const std::string& m) {
         // One byte less than a signature: this is refused by its length, with a message that
         // tells the two counts.
         std::string sig = key_->Sign(m).substr(0, 63);
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura invalida (esperados 64 bytes, recebidos 63)"},
      {"signature as text",
       [&](const std::string& m) {
         // Eight characters and a newline make the nine bytes that the message reports.
         std::string sig = "ZmFrZQ==\n";
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura invalida (esperados 64 bytes, recebidos 9)"},
      {"empty signature",
       [&](const std::string& m) {
         // The pointer passed on is not null, so Signed publishes a file of zero bytes and does
         // not sign the manifest itself.
         std::string sig;
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura invalida (esperados 64 bytes, recebidos 0)"},
      {"no signature published",
       [&](const std::string& m) {
         json r = Signed(m);
         // Without its route the signature request gets a 404. That status appears inside the
         // refusal, so the user can tell a missing signature from a missing manifest.
         r.erase("/qorctl-latest.json.sig");
         return r;
       },
       "manifesto recusado: assinatura indisponivel: servidor retornou status 404"},
      {"signature larger than any signature",
       [&](const std::string& m) {
         // Twice the 4096 bytes accepted for an answer to this request, so the size limit speaks
         // before the 64-byte rule can.
         std::string sig(8192, 'x');
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura indisponivel: resposta maior que 4096 bytes"},
  };
  server_->File("build.bin", new_build_);
  std::string sum = Sha256sum(server_->dir() + "/build.bin");
  std::string manifest = Manifest("v1.3.0", server_->URL("/dl/qorctl"), sum, new_build_.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = c.routes(manifest);
    routes["/dl/qorctl"] = {{"file", "build.bin"}};
    server_->Routes(routes);
    // Cleared for each case, because the request list below is compared exactly and must hold the
    // four requests of this case's two runs.
    server_->ClearRequests();

    auto checked = Make().Check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    auto updated = Make().Update();
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), c.message);
    // Only the manifest and its signature were asked for.
    EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/qorctl-latest.json", "/qorctl-latest.json.sig",
                                                             "/qorctl-latest.json", "/qorctl-latest.json.sig"}));
    ExpectUntouched();
  }
  // No log line in any case: the announcement of a new version must not appear for a manifest
  // whose signature was refused.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(UpdaterTest, ValidSignatureProceedsToTheDownload) {
  Publish("v1.3.0", new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
  // The exact order matters here: the binary is requested after both the manifest and its
  // signature have arrived.
  EXPECT_EQ(server_->Requests(),
            (std::vector<std::string>{"/qorctl-latest.json", "/qorctl-latest.json.sig", "/dl/qorctl"}));
}

TEST_F(UpdaterTest, WithoutAPublicKeyNothingIsAskedAndEverythingRefused) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  // Two empty texts are what a build without keys carries in its current and next slots. They have
  // to count as no key, not as two invalid ones.
  o.public_keys = {"", ""};
  auto checked = Make(o).Check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), kNoKey);
  auto updated = Make(o).Update();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), kNoKey);
  // A good manifest is waiting on the server, yet nothing was requested, so the missing key is
  // noticed before the first connection.
  EXPECT_TRUE(server_->Requests().empty());
  ExpectUntouched();
}

TEST_F(UpdaterTest, PublicKeyMustBeEd25519) {
  Publish("v1.3.0", new_build_);
  // A P-256 key, a private key where the public one belongs, and no PEM at all.
  auto ec = base::RealProcessRunner().Run(base::Command::Collect(
      {"bash", "-c", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout"}));
  ASSERT_TRUE(ec.ok()) << ec.err;
  // All three give the same message, which differs from the one for an empty key: a key that is
  // present but unusable is reported as invalid.
  for (const auto& key : {ec.out, base::ReadFile(key_->PrivatePath()).value(), std::string("not a key")}) {
    auto o = Options();
    o.public_keys = {key};
    auto r = Make(o).Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "chave publica de atualizacao invalida (esperada uma chave Ed25519 em PEM)");
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, OversizedManifestIsRefusedUnread) {
  // The padding alone is 70000 characters, above the 65536 bytes a manifest may have. The address
  // and digest here would not pass their own checks either, so the message shows that the size
  // limit comes first.
  std::string big = Manifest("v1.3.0", "https://x/q", "00", 2000000, {{"pad", std::string(70000, 'a')}});
  server_->Routes(Signed(big));
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resposta maior que 65536 bytes");
  // The signature was not requested, so the updater gave up on the oversized answer before asking
  // for anything more.
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/qorctl-latest.json"}));
}

// Calls the verification directly, with no server and no fixture. Each refused case changes one of
// the three inputs, manifest, signature or key, and leaves the other two valid.
TEST(ManifestSignature, VerifiesExactlyTheSignedBytes) {
  SigningKey key, other;
  std::string manifest = "{\"version\": \"v2\", \"url\": \"https://h/q\", \"sha256\": \"00\"}\n";
  std::string sig = key.Sign(manifest);
  // Ed25519 signatures have a fixed length of 64 bytes, the length the updater demands before it
  // verifies.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyManifestSignature(manifest, sig, key.PublicPEM()));
  // The same JSON value written differently is another message.
  struct Case {
    std::string name, manifest, signature, key;
  } refused[] = {
      {"other key", manifest, sig, other.PublicPEM()},
      {"no trailing newline", manifest.substr(0, manifest.size() - 1), sig, key.PublicPEM()},
      {"other spacing", "{\"version\":\"v2\",\"url\":\"https://h/q\",\"sha256\":\"00\"}\n", sig, key.PublicPEM()},
      {"empty manifest", "", sig, key.PublicPEM()},
      {"signature of another manifest", manifest, key.Sign(manifest + " "), key.PublicPEM()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = VerifyManifestSignature(c.manifest, c.signature, c.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kRefusedByKey);
  }
  auto st = VerifyManifestSignature(manifest, sig, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoKey);

  // With two keys (current and next) either one verifies; none at all, or
  // only empty ones, is no key.
  SigningKey third;
  using Keys = std::vector<std::string>;
  EXPECT_TRUE(VerifyManifestSignature(manifest, sig, Keys{other.PublicPEM(), key.PublicPEM()}));
  // An empty second slot is the normal state of a build with no next key announced. It must
  // neither spoil the valid first key nor be reported.
  EXPECT_TRUE(VerifyManifestSignature(manifest, sig, Keys{key.PublicPEM(), ""}));
  st = VerifyManifestSignature(manifest, sig, Keys{other.PublicPEM(), third.PublicPEM()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kRefusedByKey);
  for (const Keys& none : {Keys{}, Keys{"", ""}}) {
    st = VerifyManifestSignature(manifest, sig, none);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kNoKey);
  }
}

// --- Update ----------------------------------------------------------------

TEST_F(UpdaterTest, SameVersionChangesNothing) {
  // The content differs from the installed file while the version is the same. The version
  // decides, so this is a success with `installed` false and nothing is downloaded.
  Publish(kOwnVersion, new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.Version, kOwnVersion);
  EXPECT_FALSE(r->installed);
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, ReplacesTheFileBehindTheLinkAndKeepsTheLink) {
  Publish("v1.3.0", new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.Version, "v1.3.0");
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(Installed(), new_build_);

  struct stat st {};
  // lstat first, to see that bin/qorctl is still a link and was not replaced by the file; then
  // stat on the target for the mode.
  ASSERT_EQ(::lstat(link().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(Exists(target() + ".new"));
  EXPECT_FALSE(Exists(target() + ".old"));
  // The installed build runs through the link.
  auto out = base::RealProcessRunner().Run(base::Command::Collect({link()}));
  EXPECT_EQ(out.out, "new-build\n");

  // Exactly two lines, announcement before success. A third message at this level would break the
  // count.
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_NE(logs_[0].find("msg=\"nova versao disponivel\" versao=v1.3.0"), std::string::npos) << logs_[0];
  EXPECT_NE(logs_[1].find("msg=\"atualizado com sucesso\" versao=v1.3.0"), std::string::npos) << logs_[1];
}

TEST_F(UpdaterTest, SignedOlderVersionIsRefusedUnlessAllowed) {
  // The script reports v1.1.0 itself. The allowed downgrade in the second half needs that, because
  // the installed build must answer with the version in the manifest.
  std::string older = Build(1048576 + 4096, "older-build", "v1.1.0");
  Publish("v1.1.0", older);
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "a versao publicada v1.1.0 e anterior a esta (v1.2.0); nada foi instalado (use --allow-downgrade para "
            "voltar a ela)");
  // The refusal rests on the signed version alone, so the binary is not fetched just to be thrown
  // away.
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();

  // Asked for explicitly, going back is done, with a warning.
  auto o = Options();
  o.allow_downgrade = true;
  r = Make(o).Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(Installed(), older);
  ASSERT_FALSE(logs_.empty());
  // logs_ was not cleared after the refused run. The warning being its first entry also shows that
  // the refusal wrote no log line.
  EXPECT_NE(logs_[0].find("level=WARN msg=\"voltando a uma versao anterior\" versao=v1.1.0 atual=v1.2.0"),
            std::string::npos)
      << logs_[0];
}

TEST_F(UpdaterTest, StaleRollbackCopyIsReplacedAndTargetNeverVanishes) {
  // A rollback copy left by an earlier run. If it survived and were used for a rollback, the wrong
  // content would be put back.
  ASSERT_TRUE(base::WriteFile(target() + ".old", "stale", 0644));
  Publish("v1.3.0", new_build_);
  std::vector<std::string> seen;
  auto o = Options();
  o.on_stage = [&](std::string_view stage, const std::string& t) {
    // The hook receives the resolved path, not the link: the work files belong next to the real
    // file, since a rename cannot cross file systems.
    EXPECT_EQ(t, target());
    if (stage == "before-swap") {
      // The rollback copy holds the running build, and the target still names it.
      seen.push_back(base::ReadFile(t + ".old").value_or("<missing>"));
      seen.push_back(base::ReadFile(t).value_or("<missing>"));
    }
  };
  auto r = Make(o).Update();
  ASSERT_TRUE(r) << r.error().message();
  // Just before the swap both names hold the old build. The new file is then renamed over the
  // target, so there is no moment at which the target's name is missing.
  EXPECT_EQ(seen, (std::vector<std::string>{old_build_, old_build_}));
  EXPECT_EQ(Installed(), new_build_);
  EXPECT_FALSE(Exists(target() + ".old"));
}

TEST_F(UpdaterTest, DownloadIsHeldToTheSignedSize) {
  struct Case {
    std::string name;
    // Replaces the download route after publishing. With a file of 1052672 bytes, the second case
    // announces 1052673 and the third signs 1052682 while the server announces the true length.
    json route;          // how /dl/qorctl answers
    size_t signed_size;  // what the manifest says
    std::string message;
  } cases[] = {
      // An endless body (no length announced) is cut at the signed size.
      {"endless body",
       {{"endless", true}},
       new_build_.size(),
       "download falhou: resposta maior que os " + std::to_string(new_build_.size()) + " bytes esperados"},
      {"announced length larger",
       {{"file", "build.bin"}, {"length", new_build_.size() + 1}},
       new_build_.size(),
       "download falhou: Content-Length \"" + std::to_string(new_build_.size() + 1) +
           "\" difere do tamanho esperado (" + std::to_string(new_build_.size()) + " bytes)"},
      // The body the server has is shorter than what was signed.
      {"body shorter than signed",
       {{"file", "build.bin"}},
       new_build_.size() + 10,
       "download falhou: Content-Length \"" + std::to_string(new_build_.size()) + "\" difere do tamanho esperado (" +
           std::to_string(new_build_.size() + 10) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"size", c.signed_size}});
    // Publish does not return its routes, so the table is read back from the server's directory.
    // Changing one entry keeps the manifest and the signature already published.
    auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
    routes["/dl/qorctl"] = c.route;
    server_->Routes(routes);
    auto r = Make().Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The endless body is refused after bytes have arrived, so this also shows that a partly
    // written download is removed.
    ExpectUntouched();
  }
}

TEST_F(UpdaterTest, DownloadNeedsRoomForTheSignedSize) {
  // The installed file on a small file system of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  std::string small = tmp_ / "small";
  ASSERT_TRUE(base::MkdirAll(small, 0755));
  base::RealProcessRunner run;
  // The file system holds 1 MiB, 1048576 bytes, and the build needs 1052672, so even an empty one
  // is too small.
  if (!run.Run(base::Command::Quiet({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small})).ok()) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  // Unmounts when the test returns, including the early return of a failed ASSERT. The fixture's
  // directory is destroyed later than this local, so the mount is gone by then.
  struct Unmount {
    std::string path;
    ~Unmount() { base::RealProcessRunner().Run(base::Command::Quiet({"umount", path})); }
  } unmount{small};
  ASSERT_TRUE(base::WriteFile(small + "/qorctl", old_build_, 0755));
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.self_exe = small + "/qorctl";
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  // The message is checked in two pieces because the number of free bytes between them depends on
  // the file system.
  EXPECT_EQ(r.error().message().rfind("espaco livre insuficiente em " + small + ": ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("o download precisa de " + std::to_string(new_build_.size())), std::string::npos);
  EXPECT_FALSE(Downloaded());
  // Installed() reads the fixture's usual target, which this test does not use, so the file on the
  // small file system is read directly.
  EXPECT_EQ(base::ReadFile(small + "/qorctl").value(), old_build_);
}

TEST_F(UpdaterTest, DigestMismatchLeavesTheInstalledFile) {
  // The digest of the old build is a real, well-formed digest, so it passes the format check and
  // can fail in the comparison alone.
  std::string sum = Sha256sum(target());  // some other file's digest
  struct Case {
    std::string name;
    std::string manifest_digest;
  };
  std::string good;
  {
    server_->File("build.bin", new_build_);
    // The true digest is needed in advance because the message quotes both values. Publish writes
    // the same content again, so it stays valid for both cases.
    good = Sha256sum(server_->dir() + "/build.bin");
  }
  Case cases[] = {{"another file's", sum}, {"all zeros", std::string(64, '0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("v1.3.0", new_build_, c.manifest_digest);
    auto r = Make().Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "verificacao SHA256 falhou: hash SHA256 nao confere: esperado " + c.manifest_digest + ", obtido " + good);
    ExpectUntouched();
  }
}

TEST_F(UpdaterTest, DownloadStatusFailure) {
  // The manifest names a path that has no route, although the build itself is served at
  // /dl/qorctl. The 404 therefore belongs to the download step and carries its prefix.
  Publish("v1.3.0", new_build_, "", "/dl/missing");
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download falhou: download retornou status 404");
  ExpectUntouched();
}

TEST_F(UpdaterTest, DownloadFollowsARedirectChain) {
  Publish("v1.3.0", new_build_, "", "/r1");
  auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
  routes["/r1"] = {{"status", 301}, {"location", server_->URL("/r2")}};
  // This Location is a path without scheme or host and has to be resolved against the address that
  // sent it. The other two are absolute, and each hop uses a different redirect status.
  routes["/r2"] = {{"status", 302}, {"location", "/r3"}};
  routes["/r3"] = {{"status", 307}, {"location", server_->URL("/dl/qorctl")}};
  server_->Routes(routes);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
  auto reqs = server_->Requests();
  EXPECT_EQ(reqs, (std::vector<std::string>{"/qorctl-latest.json", "/qorctl-latest.json.sig", "/r1", "/r2", "/r3",
                                            "/dl/qorctl"}));
}

TEST_F(UpdaterTest, StallingDownloadIsAbandonedAndRemoved) {
  Publish("v1.3.0", new_build_);
  auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
  routes["/dl/qorctl"] = {{"stall", true}};
  server_->Routes(routes);
  auto o = Options();
  // The manifest and the signature are answered normally within this limit; the stalled download
  // uses up the rest of it.
  o.update_timeout = std::chrono::milliseconds(500);
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("download falhou: Get ", 0), 0u) << r.error().message();
  ExpectUntouched();
}

TEST_F(UpdaterTest, DownloadThatCannotBeWrittenIsReported) {
  Publish("v1.3.0", new_build_);
  ASSERT_TRUE(base::MkdirAll(target() + ".new", 0755));  // the download's place is taken
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), target() +
                                     ".new existe e nao e um arquivo comum nem um link; a atualizacao usa esse nome: "
                                     "remova-o (nada foi alterado)");
  EXPECT_FALSE(Downloaded());
  // ExpectUntouched does not fit here, since it demands that no .new exists and the directory the
  // test put there has to stay.
  EXPECT_EQ(Installed(), old_build_);
  EXPECT_FALSE(Exists(target() + ".old"));
}

TEST_F(UpdaterTest, DownloadOnlySpeaksHTTP) {
  ASSERT_TRUE(base::WriteFile(tmp_ / "local.bin", new_build_, 0644));
  // The file exists and its size and digest are right, so a client that could open file addresses
  // would succeed. The scheme is refused with the manifest, before any attempt to open it.
  server_->Routes(
      Signed(Manifest("v1.3.0", "file://" + tmp_ / "local.bin", Sha256sum(tmp_ / "local.bin"), new_build_.size())));
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "manifesto recusado: url \"file://" + tmp_ / "local.bin" + "\" invalida: esperado um endereco https://");
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/qorctl-latest.json", "/qorctl-latest.json.sig"}));
  ExpectUntouched();
}

TEST_F(UpdaterTest, FailedPostInstallCheckPutsThePreviousFileBack) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.on_stage = [](std::string_view stage, const std::string& t) {
    if (stage == "after-swap") {
      // Damages the file once it is in its final place. The download was verified before that, so
      // a second hash of the installed file is needed to notice it.
      ASSERT_TRUE(base::WriteFile(t, "damaged", 0755));
    }
  };
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message().rfind("verificacao pos-instalacao falhou, rollback aplicado: hash SHA256 nao confere: ", 0),
      0u)
      << r.error().message();
  ExpectUntouched();
  // Running it through the link shows that the restored file is still executable, which comparing
  // the content would not.
  auto out = base::RealProcessRunner().Run(base::Command::Collect({link()}));
  EXPECT_EQ(out.out, "old-build\n");
}

TEST_F(UpdaterTest, FailedPostInstallCheckWithoutRollbackCopySaysSo) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  // Removes the rollback copy as well as damaging the new file, so there is nothing left to
  // restore. What the target holds afterwards is not checked, just that the message does not claim
  // a rollback.
  o.on_stage = [](std::string_view stage, const std::string& t) {
    if (stage == "after-swap") {
      ::unlink((t + ".old").c_str());
      ASSERT_TRUE(base::WriteFile(t, "damaged", 0755));
    }
  };
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("rollback aplicado"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("verificacao pos-instalacao falhou, rollback nao aplicado (", 0), 0u)
      << r.error().message();
}

TEST_F(UpdaterTest, FailedSwapKeepsThePreviousFile) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.on_stage = [](std::string_view stage, const std::string& t) {
    // Takes away the source of the rename, so the swap fails while the old file is still in place.
    // The rollback copy made just before has to be removed as well.
    if (stage == "before-swap") ::unlink((t + ".new").c_str());
  };
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "substituindo binario: rename " + target() + ".new: no such file or directory");
  ExpectUntouched();
}

TEST_F(UpdaterTest, ImmutableTargetIsCopiedForRollbackAndLeftInPlace) {
  // An immutable file can be neither linked nor replaced: the rollback copy
  // falls back to a byte copy, and the swap itself fails.
  base::RealProcessRunner run;
  // Setting the flag needs privileges and a file system that supports it, so a failure here skips
  // the test.
  if (!run.Run(base::Command::Quiet({"chattr", "+i", target()})).ok()) GTEST_SKIP() << "chattr +i not possible here";
  // Clears the flag on every way out of the test; while it is set the file cannot be deleted, not
  // even with its directory. It is created after chattr succeeded, so a skipped test does not run
  // it.
  struct Unlock {
    std::string path;
    ~Unlock() { base::RealProcessRunner().Run(base::Command::Quiet({"chattr", "-i", path})); }
  } unlock{target()};
  Publish("v1.3.0", new_build_);
  std::string copy_seen;
  auto o = Options();
  o.on_stage = [&](std::string_view stage, const std::string& t) {
    // The copy is read during the run because it is gone by the end. It holds the old content,
    // although a hard link to an immutable file is not permitted.
    if (stage == "before-swap") copy_seen = base::ReadFile(t + ".old").value_or("<missing>");
  };
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(copy_seen, old_build_);
  EXPECT_EQ(r.error().message(), "substituindo binario: rename " + target() + ".new: operation not permitted");
  ExpectUntouched();
}

TEST_F(UpdaterTest, FallsBackToTheInstalledLocation) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.self_exe = tmp_ / "gone/qorctl";
  // The fallback is itself a link, so it must be resolved in the same way as the first path for
  // real/qorctl to be the file replaced.
  o.fallback_exe = link();
  auto r = Make(o).Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
}

TEST_F(UpdaterTest, UnresolvableExecutableFailsBeforeDownloading) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.self_exe = tmp_ / "gone/qorctl";
  o.fallback_exe = tmp_ / "also-gone/qorctl";
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  // The message names both failures: the fallback's in parentheses, then that of the executable's
  // own path.
  EXPECT_EQ(r.error().message(), "localizando o executavel em uso (alternativa " + o.fallback_exe + ": realpath " +
                                     o.fallback_exe + ": no such file or directory): realpath " + o.self_exe +
                                     ": no such file or directory");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, ManifestFailuresComeBackUnchangedFromUpdate) {
  // The route table is empty, so the manifest request gets a 404. Update passes on the text that
  // Check gives, without a prefix of its own.
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor retornou status 404");
  ExpectUntouched();
}

// --- What a hostile download server can try -------------------------------

TEST_F(UpdaterTest, ReplayedOlderManifestIsRefused) {
  const std::string state = tmp_ / "var/qorctl-update-created";
  Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2026-03-02T08:00:00Z"}});
  // A plain Check already writes the record when it accepts a manifest that offers a newer
  // version, so the replay rule also holds for runs that install nothing.
  auto r = Make().Check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::ReadFile(state).value_or(""), "2026-03-02T08:00:00Z\n");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The server goes back to an earlier signed manifest: refused by --check
  // and by update alike, before anything is downloaded.
  Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2026-03-02T07:59:59Z"}});
  const std::string refused =
      "manifesto recusado: criado em 2026-03-02T07:59:59Z, antes do mais recente ja aceito (2026-03-02T08:00:00Z); "
      "o servidor de download esta servindo um manifesto antigo";
  r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), refused);
  auto u = Make().Update();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), refused);
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();

  // The same manifest again is fine; a newer one moves the mark forward.
  Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2026-03-02T08:00:00Z"}});
  // An equal creation time passes, so the rule refuses strictly older manifests. Were it stricter,
  // a second check of the same release would fail.
  ASSERT_TRUE(Make().Check());
  Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2027-01-01T00:00:00Z"}});
  ASSERT_TRUE(Make().Check());
  EXPECT_EQ(base::ReadFile(state).value_or(""), "2027-01-01T00:00:00Z\n");

  // A damaged record is reported, not taken as "nothing seen yet".
  ASSERT_TRUE(base::WriteFile(state, "yesterday\n", 0600));
  r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "registro da ultima atualizacao ilegivel (" + state + ": \"yesterday\"); confira o arquivo ou remova-o");
}

TEST_F(UpdaterTest, HeadersWithoutEndAreCut) {
  // One header line every 0.2 s: only the overall deadline ends it, for the
  // manifest and for the binary alike.
  server_->Routes({{"/qorctl-latest.json", {{"trickle_headers", true}}}});
  auto o = Options();
  // The limit spans about five of the trickled lines. A timeout that restarted with each line
  // received would not fire, so this has to be one deadline for the whole check.
  o.check_timeout = std::chrono::milliseconds(1000);
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verificando atualizacao: Get \"" + o.manifest_url +
                                     "\": tempo limite excedido (limite de 1s para toda a verificacao)");

  Publish("v1.3.0", new_build_);
  auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
  routes["/dl/qorctl"] = {{"trickle_headers", true}};
  server_->Routes(routes);
  o.update_timeout = std::chrono::milliseconds(1000);
  auto u = Make(o).Update();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "download falhou: Get \"" + server_->URL("/dl/qorctl") +
                                     "\": tempo limite excedido (limite de 1s para toda a atualizacao)");
  ExpectUntouched();

  // Header lines as fast as they come: cut at the header cap, long before
  // the deadline.
  server_->Routes({{"/qorctl-latest.json", {{"header_flood", true}}}});
  // Ten minutes puts the deadline out of reach. The test then ends soon only if the amount of
  // header data is limited, and the message differs from the one for the deadline.
  o.check_timeout = std::chrono::minutes(10);
  r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "verificando atualizacao: Get \"" + o.manifest_url + "\": falha ou tempo limite na leitura da resposta");
}

TEST_F(UpdaterTest, PlantedDownloadLinkIsRemovedNotFollowed) {
  // Whoever could write next to the binary leaves qorctl.new pointing at a
  // file of value; the download must never write through it.
  const std::string victim = tmp_ / "victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious\n", 0644));
  std::string good;
  {
    server_->File("build.bin", new_build_);
    good = Sha256sum(server_->dir() + "/build.bin");
  }
  // The wrong digest comes first, so the old build is still installed when the good one is tried.
  // The good digest lets the update go through, which the last line of the test relies on.
  for (const std::string& digest : {std::string(64, '0'), good}) {
    SCOPED_TRACE(digest);
    ::unlink((target() + ".new").c_str());
    ASSERT_EQ(::symlink(victim.c_str(), (target() + ".new").c_str()), 0);
    Publish("v1.3.0", new_build_, digest);
    auto r = Make().Update();
    EXPECT_EQ(static_cast<bool>(r), digest == good);
    EXPECT_EQ(base::ReadFile(victim).value_or(""), "precious\n");
    // The link is gone after the refused update as well as after the successful one.
    EXPECT_FALSE(Exists(target() + ".new"));
  }
  EXPECT_EQ(Installed(), new_build_);
}

TEST_F(UpdaterTest, BinaryIsFetchedOverHTTPSOnly) {
  Publish("v1.3.0", new_build_);
  auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
  routes["/dl/qorctl"] = {{"status", 302}, {"location", server_->PlainURL("/dl/plain")}};
  // The file behind the plain address is the genuine build, so its size and digest would pass. The
  // refusal depends on the protocol of the redirect alone.
  routes["/dl/plain"] = {{"file", "build.bin"}};
  server_->Routes(routes);
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download falhou: Get \"" + server_->URL("/dl/qorctl") + "\": protocolo http nao permitido");
  for (const auto& req : server_->Requests()) EXPECT_NE(req, "/dl/plain");
  ExpectUntouched();
}

TEST_F(UpdaterTest, TrustRootsFromTheEnvironmentAreIgnored) {
  // The variables name the authority that signed the server's certificate;
  // the system's roots do not know it, so the server stays untrusted.
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.ca_file.clear();
  ::setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
  ::setenv("SSL_CERT_DIR", server_->dir().c_str(), 1);
  auto r = Make(o).Check();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: Get \"" + o.manifest_url + "\": ", 0), 0u)
      << r.error().message();
  // The handshake fails before an HTTP request is sent, so the log stays empty although a good
  // manifest is published.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UpdaterTest, ManifestSignedWithTheNextKeyIsAccepted) {
  SigningKey next, stranger;
  server_->File("build.bin", new_build_);
  std::string manifest =
      Manifest("v1.3.0", server_->URL("/dl/qorctl"), Sha256sum(server_->dir() + "/build.bin"), new_build_.size());
  auto o = Options();
  // The test key is first and the next key second. Signing with the second shows that the search
  // does not stop at a first key that fails.
  o.public_keys = {key_->PublicPEM(), next.PublicPEM()};

  // A third key that is in neither slot: having two accepted keys must not make the check lenient.
  std::string sig = stranger.Sign(manifest);
  json routes = Signed(manifest, "/qorctl-latest.json", &sig);
  routes["/dl/qorctl"] = {{"file", "build.bin"}};
  server_->Routes(routes);
  auto r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRefusedByKey);
  ExpectUntouched();

  // The manifest bytes are the same as before; a new signature is all that changes between the
  // refusal and the acceptance.
  sig = next.Sign(manifest);
  routes = Signed(manifest, "/qorctl-latest.json", &sig);
  routes["/dl/qorctl"] = {{"file", "build.bin"}};
  server_->Routes(routes);
  r = Make(o).Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
}

TEST_F(UpdaterTest, NewBinaryThatDoesNotStartIsPutBack) {
  const size_t size = 1048576 + 4096;
  // Pads a script with # characters to the full size, so it passes the lower size limit and fails
  // first when it is run.
  auto padded = [&](const std::string& head) { return head + std::string(size - head.size(), '#'); };
  struct Case {
    std::string name, build, reason;
  } cases[] = {
      {"exits with an error", padded("#!/bin/sh\necho 'falha ao iniciar' >&2\nexit 3\n"),
       "version falhou (exit status 3): \"falha ao iniciar\""},
      {"reports another version", Build(size, "x", "v1.1.0"),
       "version respondeu \"qorctl v1.1.0 (commit: 0000000)\", esperado qorctl v1.3.0"},
      {"is no program at all", std::string(size, '\0'), "version falhou ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publish computes the true digest of the faulty build, so the hash checks pass before and
    // after the swap and starting it is what fails.
    Publish("v1.3.0", c.build);
    auto r = Make().Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("o novo binario nao iniciou, rollback aplicado: " + target() + " ", 0), 0u)
        << r.error().message();
    // The last case gives just the start of its reason, since the file of zero bytes cannot be
    // executed and the rest of the text is left open.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
    ExpectUntouched();
    // The old build must run again through the link after each rollback, not merely have the right
    // content.
    auto out = base::RealProcessRunner().Run(base::Command::Collect({link()}));
    EXPECT_EQ(out.out, "old-build\n");
  }
}

TEST_F(UpdaterTest, SecondUpdateMeanwhileFailsClearly) {
  Publish("v1.3.0", new_build_);
  ASSERT_TRUE(base::MkdirAll(tmp_ / "var", 0755));
  const std::string lock = tmp_ / "var/qorctl-update.lock";
  // flock belongs to the open file description, so this descriptor conflicts with the one the
  // updater opens even within one process. O_CLOEXEC keeps programs started meanwhile from holding
  // the lock.
  base::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "outra atualizacao do qorctl esta em andamento (trava " + lock + "); aguarde ela terminar");
  // The lock is tried before the first request, so a second update fails at once and does not
  // fetch a manifest for nothing.
  EXPECT_TRUE(server_->Requests().empty());
  ExpectUntouched();

  // Once the first is done, the next one goes ahead.
  held.reset();
  r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
}

// --- Dates, fields and names an attacker may choose --------------------------

TEST_F(UpdaterTest, FutureDatedManifestIsRefusedNeverRememberedAndTheNextReleaseGoesIn) {
  const std::string state = tmp_ / "var/qorctl-update-created";
  // A signing machine with a wrong clock: the manifest is dated long after
  // this host's now (2027-06-01T00:00:00Z). Whether it names a newer or an
  // older version, --check and update refuse it, blame no server, and keep
  // nothing of it.
  for (const std::string version : {"v1.3.0", "v1.1.0"}) {
    SCOPED_TRACE(version);
    Publish(version, new_build_, "", "/dl/qorctl", {{"created", "2098-01-01T00:00:00Z"}});
    const std::string refused =
        "manifesto recusado: criado em 2098-01-01T00:00:00Z, depois do horario atual deste host "
        "(2027-06-01T00:00:00Z); o relogio da maquina que assinou a versao ou o deste host esta errado";
    auto r = Make().Check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused);
    auto u = Make().Update();
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), refused);
    // Had the date been recorded, every release signed before 2098 would look like a replayed one.
    EXPECT_FALSE(Exists(state));
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();

  // The next release, the fix included, is taken as usual.
  std::string fix = Build(1048576 + 4096, "fix-build", "v1.4.0");
  // One day before the fixture's clock and far earlier than the refused date, so it passes only
  // because nothing was remembered above.
  Publish("v1.4.0", fix, "", "/dl/qorctl", {{"created", "2027-05-31T10:00:00Z"}});
  auto c = Make().Check();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->available);
  auto u = Make().Update();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->installed);
  EXPECT_EQ(Installed(), fix);
  EXPECT_EQ(base::ReadFile(state).value_or(""), "2027-05-31T10:00:00Z\n");
}

TEST_F(UpdaterTest, CreationTimeMayRunAheadOfThisHostByAFewMinutesOnly) {
  const std::string state = tmp_ / "var/qorctl-update-created";
  struct Case {
    std::string created;
    // The allowance includes its end: 300 seconds ahead of the clock is taken, 301 is not.
    bool taken;
  } cases[] = {
      {"2027-06-01T00:00:00Z", true},
      {"2027-06-01T00:05:00Z", true},   // five minutes ahead: clocks a little apart
      {"2027-06-01T00:05:01Z", false},  // one second more
      {"2027-06-02T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    ::unlink(state.c_str());
    Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", c.created}});
    auto r = Make().Check();
    EXPECT_EQ(static_cast<bool>(r), c.taken);
    // A refused manifest leaves no record, and an accepted one is recorded with its own date even
    // when that lies a little in the future.
    EXPECT_EQ(base::ReadFile(state).value_or("<none>"), c.taken ? c.created + "\n" : "<none>");
  }
}

TEST_F(UpdaterTest, RecordLeftInTheFutureIsNoLimitAndIsSetRight) {
  // An earlier qorctl remembered a manifest from the future (or this host's
  // clock went back): the record cannot stand in the way of every later
  // release. It is ignored with a warning and replaced by the next manifest
  // that passes every check.
  const std::string state = tmp_ / "var/qorctl-update-created";
  ASSERT_TRUE(base::MkdirAll(tmp_ / "var", 0755));
  // The second date lies outside the years 2000 to 2099 that a manifest may carry. As a record it
  // must still be read as a future date and ignored, not reported as illegible.
  for (const std::string& recorded : {std::string("2098-01-01T00:00:00Z"), std::string("9999-12-31T23:59:59Z")}) {
    SCOPED_TRACE(recorded);
    logs_.clear();
    ASSERT_TRUE(base::WriteFile(state, recorded + "\n", 0644));
    // Earlier than the record and earlier than the clock. With the record in force this manifest
    // would be refused as a replay.
    Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2027-05-01T00:00:00Z"}});
    auto r = Make().Check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->available);
    EXPECT_EQ(base::ReadFile(state).value_or(""), "2027-05-01T00:00:00Z\n");
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Cleared at the start of the pass, so the one line is the warning of this pass.
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_NE(logs_[0].find("level=WARN msg=\"registro da ultima atualizacao no futuro ignorado\" arquivo=" + state +
                            " registro=" + recorded + " agora=2027-06-01T00:00:00Z"),
              std::string::npos)
        << logs_[0];
  }
}

TEST_F(UpdaterTest, OnlyAManifestThatPassedEveryCheckIsRemembered) {
  const std::string state = tmp_ / "var/qorctl-update-created";
  // An older version is reported by --check and refused by update: its
  // creation time is not remembered.
  std::string older = Build(1048576 + 4096, "older-build", "v1.1.0");
  Publish("v1.1.0", older, "", "/dl/qorctl", {{"created", "2027-05-20T00:00:00Z"}});
  auto c = Make().Check();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->older);
  // Check accepted this manifest and reported it as older, while Update refuses it. Neither may
  // leave a record.
  EXPECT_FALSE(Make().Update());
  EXPECT_FALSE(Exists(state));

  // A newer version whose binary fails its digest is not installed, and
  // not remembered by update either.
  Publish("v1.3.0", new_build_, std::string(64, '0'), "/dl/qorctl", {{"created", "2027-05-21T00:00:00Z"}});
  // The digest is well formed, so the manifest itself is accepted and the binary is downloaded.
  // The record has to wait until the new build has proved itself.
  EXPECT_FALSE(Make().Update());
  EXPECT_FALSE(Exists(state));
  // One whose binary does not start is put back, and not remembered.
  Publish("v1.3.0", Build(1048576 + 4096, "x", "v1.0.0"), "", "/dl/qorctl", {{"created", "2027-05-22T00:00:00Z"}});
  EXPECT_FALSE(Make().Update());
  EXPECT_FALSE(Exists(state));
  ExpectUntouched();

  // Signed before both, a good release is still taken, and remembered once
  // it is in place.
  Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2027-05-10T00:00:00Z"}});
  // Dated 10 May, before the refused ones of 20, 21 and 22 May. If any of those had been recorded,
  // this release would be refused as old.
  auto u = Make().Update();
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(Installed(), new_build_);
  EXPECT_EQ(base::ReadFile(state).value_or(""), "2027-05-10T00:00:00Z\n");
}

TEST_F(UpdaterTest, DownloadAddressAndDigestAreCheckedBeforeAnyDownload) {
  server_->File("build.bin", new_build_);
  const std::string good = Sha256sum(server_->dir() + "/build.bin");
  const std::string dl = server_->URL("/dl/qorctl");
  // Everything before the path, to build addresses with a different path or none.
  const std::string host = dl.substr(0, dl.find("/dl/"));  // https://127.0.0.1:port
  struct Case {
    // The expected positions count from one: the first character after `dl` is at dl.size() + 1,
    // and the blank in /dl/qor ctl is the eighth character after the host. The NUL case gives its
    // length, 5, because a plain literal would end at the first zero byte.
    std::string name, url, digest, message;
  } cases[] = {
      // A NUL would end the request line early: another file, same digest check after a full download.
      {"NUL in the address", dl + std::string("\0.sig", 5), good,
       "manifesto recusado: url \"" + dl + "\\x00.sig\" invalida: caractere \"\\x00\" nao permitido (posicao " +
           std::to_string(dl.size() + 1) + ")"},
      {"line break in the address", dl + "\r\nX-Evil: 1", good,
       "manifesto recusado: url \"" + dl + "\\r\\nX-Evil: 1\" invalida: caractere \"\\r\" nao permitido (posicao " +
           std::to_string(dl.size() + 1) + ")"},
      {"blank in the address", host + "/dl/qor ctl", good,
       "manifesto recusado: url \"" + host + "/dl/qor ctl\" invalida: caractere \" \" nao permitido (posicao " +
           std::to_string(host.size() + 8) + ")"},
      {"raw non-ASCII byte", host + "/dl/qorct\xc3\xa9", good, "manifesto recusado: url \""},
      {"plain http", "http" + dl.substr(5), good,
       "manifesto recusado: url \"http" + dl.substr(5) + "\" invalida: esperado um endereco https://"},
      {"scheme in capitals", "HTTPS" + dl.substr(5), good,
       "manifesto recusado: url \"HTTPS" + dl.substr(5) + "\" invalida: esperado um endereco https://"},
      {"credentials", "https://ana:x@" + dl.substr(8), good,
       "manifesto recusado: url \"https://ana:x@" + dl.substr(8) +
           "\" invalida: credenciais no endereco nao sao aceitas"},
      {"no host", "https:///dl/qorctl", good, "manifesto recusado: url \"https:///dl/qorctl\" invalida: sem servidor"},
      {"no path", host, good, "manifesto recusado: url \"" + host + "\" invalida: sem caminho apos o servidor"},
      {"port zero", "https://127.0.0.1:0/dl/qorctl", good,
       "manifesto recusado: url \"https://127.0.0.1:0/dl/qorctl\" invalida: porta invalida"},
      {"fragment", dl + "#x", good, "manifesto recusado: url \"" + dl + "#x\" invalida: caractere \"#\" nao permitido"},
      {"broken escape", dl + "%zz", good, "manifesto recusado: url \"" + dl + "%zz\" invalida: escape % malformado"},
      {"overlong", dl + "?" + std::string(3000, 'a'), good, "manifesto recusado: url \""},
      // The digest in the one form a release writes: 64 lower-case hex digits.
      {"digest in capitals", dl, Upper(good),
       "manifesto recusado: sha256 \"" + Upper(good) + "\" fora do formato (64 digitos hexadecimais minusculos)"},
      {"digest cut short", dl, good.substr(0, 63),
       "manifesto recusado: sha256 \"" + good.substr(0, 63) +
           "\" fora do formato (64 digitos hexadecimais minusculos)"},
      {"digest too long", dl, good + "0", "manifesto recusado: sha256 \"" + good + "0\" fora do formato"},
      {"digest not hex", dl, std::string(64, 'g'), "manifesto recusado: sha256 \"" + std::string(64, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publish cannot be used, because the address itself varies. The manifest is signed as it
    // stands, so these cases get past the signature.
    server_->Routes(Signed(Manifest("v1.3.0", c.url, c.digest, new_build_.size())));
    server_->ClearRequests();
    auto checked = Make().Check();
    ASSERT_FALSE(checked);
    // A prefix, since for the overlong address and some others just the first part of the message
    // is given.
    EXPECT_EQ(checked.error().message().rfind(c.message, 0), 0u) << checked.error().message();
    auto updated = Make().Update();
    ASSERT_FALSE(updated);
    // Both commands must refuse with the same words, so what --check reports is what an update
    // would run into.
    EXPECT_EQ(updated.error().message(), checked.error().message());
    // The manifest and its signature, twice; never the binary.
    EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/qorctl-latest.json", "/qorctl-latest.json.sig",
                                                             "/qorctl-latest.json", "/qorctl-latest.json.sig"}));
    ExpectUntouched();
  }
  EXPECT_FALSE(Exists(tmp_ / "var/qorctl-update-created"));
}

TEST_F(UpdaterTest, LinksPlantedAtTheUpdatersNamesAreNeverFollowed) {
  // Each name the updater opens, replaces or removes, pointed by a link at
  // a file of value. The file is never read, written nor removed through it.
  const std::string victim = tmp_ / "victim";
  const std::string record = tmp_ / "var/qorctl-update-created";
  const std::string lock = tmp_ / "var/qorctl-update.lock";
  // A valid record, so that a reader going through the link would take it.
  const std::string precious = "2027-01-01T00:00:00Z\n";
  struct Case {
    std::string name, at;
    // The four names are handled in two ways. A link at the record or the lock stops the update
    // with a message, while one at the .new or .old name is replaced and the update goes on.
    std::string refused;  // empty: the update goes through
  } cases[] = {
      {"the record of the newest manifest", record,
       "o registro da ultima atualizacao " + record + " e um link simbolico, que nunca e seguido; remova-o"},
      {"the lock", lock, "a trava de atualizacao " + lock + " e um link simbolico, que nunca e seguido; remova-o"},
      {"the download", target() + ".new", ""},
      {"the rollback copy", target() + ".old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is set up again for each case, because two of them install the new build and the
    // state directory would otherwise hold a record from the case before.
    ASSERT_TRUE(base::WriteFile(target(), old_build_, 0755));
    ASSERT_TRUE(base::RemoveAll(tmp_ / "var"));
    ASSERT_TRUE(base::MkdirAll(tmp_ / "var", 0755));
    ASSERT_TRUE(base::WriteFile(victim, precious, 0644));
    ASSERT_EQ(::symlink(victim.c_str(), c.at.c_str()), 0);
    Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2027-05-01T00:00:00Z"}});
    auto r = Make().Update();
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Installed(), new_build_);
      EXPECT_FALSE(Exists(c.at));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refused);
      EXPECT_EQ(Installed(), old_build_);
    }
    EXPECT_EQ(base::ReadFile(victim).value_or(""), precious);
    struct stat st {};
    // The content alone would not show a chmod through the link. The updater sets 0600 on the
    // record and the lock, so a followed link would change the victim's 0644.
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::unlink(c.at.c_str());
  }

  // --check alike, for the record.
  ASSERT_TRUE(base::RemoveAll(tmp_ / "var"));
  ASSERT_TRUE(base::MkdirAll(tmp_ / "var", 0755));
  // The victim holds a valid date that is older than the published manifest, so following the link
  // would make this check succeed.
  ASSERT_EQ(::symlink(victim.c_str(), record.c_str()), 0);
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "o registro da ultima atualizacao " + record + " e um link simbolico, que nunca e seguido; remova-o");
  EXPECT_EQ(base::ReadFile(victim).value_or(""), precious);
}

TEST_F(UpdaterTest, RecordIsARegularFileOfMode0600) {
  const std::string record = tmp_ / "var/qorctl-update-created";
  ASSERT_TRUE(base::MkdirAll(tmp_ / "var", 0755));
  // Left readable to all by someone, with the very date about to be seen:
  // it is written again, 0600.
  for (const std::string& date : {std::string("2027-05-01T00:00:00Z"), std::string("2027-04-01T00:00:00Z")}) {
    SCOPED_TRACE(date);
    ASSERT_TRUE(base::WriteFile(record, date + "\n", 0644));
    // WriteFile's mode may be narrowed by the umask, and on the second pass the file already
    // exists, so the mode is set explicitly.
    ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
    Publish("v1.3.0", new_build_, "", "/dl/qorctl", {{"created", "2027-05-01T00:00:00Z"}});
    auto r = Make().Check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::ReadFile(record).value_or(""), "2027-05-01T00:00:00Z\n");
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // A pipe or a directory in its place is reported, never waited on.
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "directory");
    ASSERT_TRUE(base::RemoveAll(record));
    // Opening a pipe for reading normally blocks until a writer appears, so an updater that opened
    // it without care would hang here and not fail.
    ASSERT_EQ(pipe ? ::mkfifo(record.c_str(), 0600) : ::mkdir(record.c_str(), 0755), 0);
    auto r = Make().Check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "o registro da ultima atualizacao " + record + " nao e um arquivo comum; remova-o");
  }
  ASSERT_TRUE(base::RemoveAll(record));

  // The lock keeps no mode other than 0600 either.
  const std::string lock = tmp_ / "var/qorctl-update.lock";
  ASSERT_TRUE(base::WriteFile(lock, "", 0666));
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  // Publishing our own version makes Update succeed without installing anything, yet it still has
  // to take the lock, and that is all this part needs.
  Publish(kOwnVersion, new_build_, "", "/dl/qorctl", {{"created", "2027-05-01T00:00:00Z"}});
  ASSERT_TRUE(Make().Update());
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UpdaterTest, NoRollbackCopyNoUpdate) {
  // Something that is not a file where the rollback copy goes: the update
  // stops before it downloads anything, and leaves it alone.
  Publish("v1.3.0", new_build_);
  const std::string old = target() + ".old";
  // The directory is not empty, so removing it would lose something. The entry inside is looked
  // for after both runs to show that it was left alone.
  ASSERT_TRUE(base::MkdirAll(old + "/inside", 0755));
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            old +
                " existe e nao e um arquivo comum nem um link; a atualizacao usa esse nome: remova-o (nada foi "
                "alterado)");
  EXPECT_FALSE(Downloaded());
  EXPECT_EQ(Installed(), old_build_);
  EXPECT_TRUE(base::IsDirectory(old + "/inside"));
  ASSERT_TRUE(base::RemoveAll(old));

  // Put there while the binary downloads: the copy cannot be made, so the
  // swap never happens and the download goes.
  auto o = Options();
  o.on_stage = [&](std::string_view stage, const std::string&) {
    // This stage lies after the download and before the rollback copy is made, so the check at the
    // start of the update has already passed.
    if (stage == "downloaded") {
      ASSERT_TRUE(base::MkdirAll(old + "/inside", 0755));
    }
  };
  r = Make(o).Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "copia de seguranca do executavel em uso (" + old +
                                     ") nao foi feita, nada foi alterado: unlink " + old + ": is a directory");
  // The first run was checked for no download before this one began, so the request seen now
  // belongs to the second run.
  EXPECT_TRUE(Downloaded());
  EXPECT_EQ(Installed(), old_build_);
  EXPECT_FALSE(Exists(target() + ".new"));
  EXPECT_TRUE(base::IsDirectory(old + "/inside"));
}

TEST_F(UpdaterTest, OneDeadlineOverTheWholeCheckAndTheWholeUpdate) {
  // Each answer comes within the limit; together they do not.
  Publish("v1.3.0", new_build_);
  auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
  // 0.6 s for the manifest and 0.6 s for its signature make 1.2 s, over the limit of 1 s, though
  // each is below it. The error therefore names the signature's address, the request that was
  // under way.
  routes["/qorctl-latest.json"]["delay"] = 0.6;
  routes["/qorctl-latest.json.sig"]["delay"] = 0.6;
  server_->Routes(routes);
  auto o = Options();
  o.check_timeout = std::chrono::milliseconds(1000);
  auto began = std::chrono::steady_clock::now();
  auto r = Make(o).Check();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verificando atualizacao: Get \"" + o.manifest_url +
                                     ".sig\": tempo limite excedido (limite de 1s para toda a verificacao)");
  // The bound is 1.5 s to leave room for a slow machine; what matters is that the limit did not
  // start again with the second request.
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  // The update: a quick enough check, then a download that would fit in
  // the limit on its own but not after the check.
  routes["/qorctl-latest.json"]["delay"] = 0.5;
  routes["/qorctl-latest.json.sig"]["delay"] = 0.5;
  // The check takes about 1.0 s and the download would need 0.8 s more, 1.8 s against a limit of
  // 1.5 s. A limit counted from the start of the download would let it pass.
  routes["/dl/qorctl"]["delay"] = 0.8;
  server_->Routes(routes);
  // Raised well above the delays so that the check's own limit cannot be the one that ends the
  // run.
  o.check_timeout = std::chrono::seconds(10);
  o.update_timeout = std::chrono::milliseconds(1500);
  began = std::chrono::steady_clock::now();
  auto u = Make(o).Update();
  took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "download falhou: Get \"" + server_->URL("/dl/qorctl") +
                                     "\": tempo limite excedido (limite de 1.5s para toda a atualizacao)");
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  ExpectUntouched();
}

TEST_F(UpdaterTest, RelativeRedirectWhoseQueryHoldsAnAddress) {
  // Signed download addresses often carry another address in their query.
  Publish("v1.3.0", new_build_, "", "/r1");
  auto routes = json::parse(base::ReadFile(server_->dir() + "/routes.json").value());
  // The Location has no scheme of its own; the one in it belongs to the query. It must be resolved
  // against /r1 to a path on the same server, with the escape %2F passed on as it is.
  routes["/r1"] = {{"status", 302}, {"location", "get?next=https://mirror.example/qorctl&sig=a%2Fb"}};
  routes["/get?next=https://mirror.example/qorctl&sig=a%2Fb"] = {{"file", "build.bin"}};
  server_->Routes(routes);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
  EXPECT_EQ(server_->Requests().back(), "/get?next=https://mirror.example/qorctl&sig=a%2Fb");
}

// --- verifySHA256 ------------------------------------------------------------

TEST_F(UpdaterTest, VerifySHA256StreamsTheFile) {
  ASSERT_TRUE(base::WriteFile(tmp_ / "abc", "abc", 0644));
  auto u = Make();
  EXPECT_TRUE(u.verifySHA256(tmp_ / "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The same digest in capitals is refused: the comparison is of the exact text, in line with the
  // manifest rule that a digest is lower-case hex.
  auto st = u.verifySHA256(tmp_ / "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "hash SHA256 nao confere: esperado BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD, "
            "obtido ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The expected value does not matter here, because the file cannot be opened and that error is
  // returned before any comparison.
  st = u.verifySHA256(tmp_ / "none", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + tmp_ / "none" + ": no such file or directory");

  // A file larger than one read buffer agrees with sha256sum.
  ASSERT_TRUE(base::WriteFile(tmp_ / "big", new_build_, 0644));
  EXPECT_TRUE(u.verifySHA256(tmp_ / "big", Sha256sum(tmp_ / "big")));
}

}  // namespace
}  // namespace qor::selfupdate
