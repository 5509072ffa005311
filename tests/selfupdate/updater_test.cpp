#include "selfupdate/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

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

constexpr const char* kOwnVersion = "v1.2.0";

// A shell script of exactly `size` bytes that prints `tag`.
std::string Build(size_t size, const std::string& tag) {
  std::string head = "#!/bin/sh\necho " + tag + "\nexit 0\n";
  return head + std::string(size - head.size() - 1, '#') + "\n";
}

// The digest as an independent tool computes it.
std::string Sha256sum(const std::string& path) {
  auto out = base::RealProcessRunner().Run(base::Command::Collect({"sha256sum", path}));
  EXPECT_TRUE(out.ok()) << out.err;
  return out.out.substr(0, 64);
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new UpdateServer();
    key_ = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    server_->Routes(json::object());
    server_->ClearRequests();
    ASSERT_TRUE(base::MkdirAll(tmp_ / "real", 0755));
    ASSERT_TRUE(base::MkdirAll(tmp_ / "bin", 0755));
    ASSERT_TRUE(base::WriteFile(target(), old_build_, 0755));
    ASSERT_EQ(::symlink("../real/qorctl", link().c_str()), 0);
  }

  std::string target() const { return tmp_ / "real/qorctl"; }
  std::string link() const { return tmp_ / "bin/qorctl"; }

  UpdaterOptions Options() const {
    UpdaterOptions o;
    o.manifest_url = server_->URL("/qorctl-latest.json");
    o.ca_file = server_->CAFile();
    o.self_exe = link();
    o.fallback_exe = tmp_ / "nowhere/qorctl";
    o.public_key = key_->PublicPEM();
    return o;
  }
  Updater Make(UpdaterOptions o) const { return NewUpdater(kOwnVersion, logger_, std::move(o)); }
  Updater Make() const { return Make(Options()); }

  // The routes that serve `manifest` at `path` with its signature (by the
  // test key unless `signature` is given) next to it.
  static json Signed(const std::string& manifest, const std::string& path = "/qorctl-latest.json",
                     const std::string* signature = nullptr) {
    server_->File("manifest.sig", signature != nullptr ? *signature : key_->Sign(manifest));
    return {{path, {{"body", manifest}}}, {path + ".sig", {{"file", "manifest.sig"}}}};
  }

  // Publishes `content` as the build of `version`, with a signed manifest
  // that names `digest` when given, else the file's true digest.
  std::string Publish(const std::string& version, const std::string& content, const std::string& digest = "",
                      const std::string& download_path = "/dl/qorctl") {
    server_->File("build.bin", content);
    std::string sum = Sha256sum(server_->dir() + "/build.bin");
    json routes = Signed(
        json{{"version", version}, {"url", server_->URL(download_path)}, {"sha256", digest.empty() ? sum : digest}}
            .dump());
    routes["/dl/qorctl"] = {{"file", "build.bin"}};
    server_->Routes(routes);
    return sum;
  }

  std::string Installed() const { return base::ReadFile(target()).value_or("<missing>"); }
  bool Downloaded() const {
    for (const auto& r : server_->Requests()) {
      if (r.rfind("/dl/", 0) == 0) return true;
    }
    return false;
  }
  // The installed file is untouched and no work file is left next to it.
  void ExpectUntouched() const {
    EXPECT_EQ(Installed(), old_build_);
    EXPECT_FALSE(Exists(target() + ".new"));
    EXPECT_FALSE(Exists(target() + ".old"));
    char buf[256] = {0};
    ASSERT_GT(::readlink(link().c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "../real/qorctl");
  }

  static UpdateServer* server_;
  static SigningKey* key_;
  TempDir tmp_;
  std::string old_build_ = "#!/bin/sh\necho old-build\n";
  std::string new_build_ = Build(1048576 + 4096, "new-build");
  std::vector<std::string> logs_;
  mutable log::Logger logger_{log::Level::Info, [this](std::string_view l) { logs_.emplace_back(l); }};
};

UpdateServer* UpdaterTest::server_ = nullptr;
SigningKey* UpdaterTest::key_ = nullptr;

// --- Check -----------------------------------------------------------------

TEST_F(UpdaterTest, CheckComparesVersionsAsText) {
  struct Case {
    std::string published;
    bool available;
  } cases[] = {
      {"v1.2.0", false},  // the same version
      {"v1.3.0", true},   // a newer one
      {"v1.1.0", true},   // an older one counts too: no ordering
      {"V1.2.0", true},   // case-sensitive
      {"v1.2.0 ", true},  // byte for byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    Publish(c.published, new_build_);
    auto r = Make().Check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->available, c.available);
    EXPECT_EQ(r->info.Version, c.published);
    EXPECT_EQ(r->info.URL, server_->URL("/dl/qorctl"));
    EXPECT_EQ(r->info.SHA256.size(), 64u);
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, CheckReportsStatusOtherThan200) {
  // No route: the server answers 404.
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor retornou status 404");

  server_->Routes({{"/qorctl-latest.json", {{"status", 500}, {"body", "{}"}}}});
  r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor retornou status 500");
}

TEST_F(UpdaterTest, CheckRefusesABodyThatIsNotJSON) {
  server_->Routes(Signed("<html>manutencao</html>"));
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("decodificando resposta: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckFollowsRedirectsUpToTen) {
  json routes = json::object();
  for (int i = 0; i < 10; ++i) {
    routes["/m" + std::to_string(i)] = {{"status", 302}, {"location", server_->URL("/m" + std::to_string(i + 1))}};
  }
  routes.update(Signed(json{{"version", "v9"}}.dump(), "/m10"));
  // The signature is looked up next to the address asked for, not where
  // the redirects led.
  routes["/m0.sig"] = routes["/m10.sig"];
  routes.erase("/m10.sig");
  server_->Routes(routes);

  auto o = Options();
  o.manifest_url = server_->URL("/m0");  // ten redirects to reach /m10
  auto r = Make(o).Check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.Version, "v9");
  EXPECT_TRUE(r->available);
  EXPECT_EQ(server_->Requests().back(), "/m0.sig");

  routes["/mx"] = {{"status", 302}, {"location", server_->URL("/m0")}};  // eleven
  server_->Routes(routes);
  o.manifest_url = server_->URL("/mx");
  r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckNeverReadsTheManifestOverPlainHTTP) {
  server_->Routes({{"/qorctl-latest.json", {{"status", 302}, {"location", server_->PlainURL("/plain.json")}}},
                   {"/plain.json", {{"body", json{{"version", "v6.6.6"}}.dump()}}}});
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
  for (const auto& req : server_->Requests()) EXPECT_NE(req, "/plain.json");
}

TEST_F(UpdaterTest, CheckVerifiesTheServerCertificate) {
  Publish("v2.0.0", new_build_);
  auto o = Options();
  o.ca_file.clear();  // the system's roots do not know the test authority
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckReportsAnUnreachableServer) {
  auto o = Options();
  o.manifest_url = "https://127.0.0.1:1/qorctl-latest.json";
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, CheckGivesUpOnAStallingServer) {
  server_->Routes({{"/qorctl-latest.json", {{"stall", true}}}});
  auto o = Options();
  o.check_timeout = std::chrono::milliseconds(400);
  auto r = Make(o).Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("verificando atualizacao: ", 0), 0u) << r.error().message();
}

TEST_F(UpdaterTest, HttpClientHasTheProgramsLimits) {
  auto u = NewUpdater(kOwnVersion, logger_);
  EXPECT_EQ(u.httpClient(std::chrono::seconds(30)).timeout, std::chrono::seconds(30));
  EXPECT_TRUE(u.httpClient(std::chrono::seconds(300)).ca_file.empty());
  EXPECT_EQ(UpdaterOptions{}.check_timeout, std::chrono::seconds(30));
  EXPECT_EQ(UpdaterOptions{}.download_timeout, std::chrono::seconds(300));
  EXPECT_EQ(std::string(UpdaterOptions{}.manifest_url).substr(0, 8), "https://");
  EXPECT_TRUE(std::string(kManifestURL).ends_with("/qorctl-latest.json"));
  // Unless told otherwise, an updater trusts the key this build carries.
  EXPECT_EQ(UpdaterOptions{}.public_key, build::kUpdatePublicKey);
}

TEST_F(UpdaterTest, CheckIgnoresProxyVariables) {
  Publish("v2.0.0", new_build_);
  // A proxy that does not exist: taking it from the environment would fail.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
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
constexpr const char* kNoKey =
    "este qorctl foi compilado sem chave publica de atualizacao e recusa toda atualizacao; instale uma versao "
    "publicada";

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
         std::string sig = other.Sign(m);
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"manifest changed after signing",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m);
         std::string changed = m;
         changed.replace(changed.find("v1.3.0"), 6, "v1.3.1");
         return Signed(changed, "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"one byte added after signing",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m);
         return Signed(m + "\n", "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"garbled signature",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m);
         sig[10] = static_cast<char>(sig[10] ^ 0x01);
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       kRefusedByKey},
      {"signature cut short",
       [&](const std::string& m) {
         std::string sig = key_->Sign(m).substr(0, 63);
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura invalida (esperados 64 bytes, recebidos 63)"},
      {"signature as text",
       [&](const std::string& m) {
         std::string sig = "ZmFrZQ==\n";
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura invalida (esperados 64 bytes, recebidos 9)"},
      {"empty signature",
       [&](const std::string& m) {
         std::string sig;
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura invalida (esperados 64 bytes, recebidos 0)"},
      {"no signature published",
       [&](const std::string& m) {
         json r = Signed(m);
         r.erase("/qorctl-latest.json.sig");
         return r;
       },
       "manifesto recusado: assinatura indisponivel: servidor retornou status 404"},
      {"signature larger than any signature",
       [&](const std::string& m) {
         std::string sig(8192, 'x');
         return Signed(m, "/qorctl-latest.json", &sig);
       },
       "manifesto recusado: assinatura indisponivel: resposta maior que 4096 bytes"},
  };
  server_->File("build.bin", new_build_);
  std::string sum = Sha256sum(server_->dir() + "/build.bin");
  std::string manifest = json{{"version", "v1.3.0"}, {"url", server_->URL("/dl/qorctl")}, {"sha256", sum}}.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json routes = c.routes(manifest);
    routes["/dl/qorctl"] = {{"file", "build.bin"}};
    server_->Routes(routes);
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
  EXPECT_TRUE(logs_.empty());
}

TEST_F(UpdaterTest, ValidSignatureProceedsToTheDownload) {
  Publish("v1.3.0", new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
  EXPECT_EQ(server_->Requests(),
            (std::vector<std::string>{"/qorctl-latest.json", "/qorctl-latest.json.sig", "/dl/qorctl"}));
}

TEST_F(UpdaterTest, WithoutAPublicKeyNothingIsAskedAndEverythingRefused) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.public_key.clear();
  auto checked = Make(o).Check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), kNoKey);
  auto updated = Make(o).Update();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), kNoKey);
  EXPECT_TRUE(server_->Requests().empty());
  ExpectUntouched();
}

TEST_F(UpdaterTest, PublicKeyMustBeEd25519) {
  Publish("v1.3.0", new_build_);
  // A P-256 key, a private key where the public one belongs, and no PEM at all.
  auto ec = base::RealProcessRunner().Run(base::Command::Collect(
      {"bash", "-c", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout"}));
  ASSERT_TRUE(ec.ok()) << ec.err;
  for (const auto& key : {ec.out, base::ReadFile(key_->PrivatePath()).value(), std::string("not a key")}) {
    auto o = Options();
    o.public_key = key;
    auto r = Make(o).Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "chave publica de atualizacao invalida (esperada uma chave Ed25519 em PEM)");
  }
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, OversizedManifestIsRefusedUnread) {
  std::string big = json{{"version", "v1.3.0"}, {"pad", std::string(70000, 'a')}}.dump();
  server_->Routes(Signed(big));
  auto r = Make().Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resposta maior que 65536 bytes");
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/qorctl-latest.json"}));
}

TEST(ManifestSignature, VerifiesExactlyTheSignedBytes) {
  SigningKey key, other;
  std::string manifest = "{\"version\": \"v2\", \"url\": \"https://h/q\", \"sha256\": \"00\"}\n";
  std::string sig = key.Sign(manifest);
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
}

// --- Update ----------------------------------------------------------------

TEST_F(UpdaterTest, SameVersionChangesNothing) {
  Publish(kOwnVersion, new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, kOwnVersion);
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, ReplacesTheFileBehindTheLinkAndKeepsTheLink) {
  Publish("v1.3.0", new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "v1.3.0");
  EXPECT_EQ(Installed(), new_build_);

  struct stat st {};
  ASSERT_EQ(::lstat(link().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(Exists(target() + ".new"));
  EXPECT_FALSE(Exists(target() + ".old"));
  // The installed build runs through the link.
  auto out = base::RealProcessRunner().Run(base::Command::Collect({link()}));
  EXPECT_EQ(out.out, "new-build\n");

  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_NE(logs_[0].find("msg=\"nova versao disponivel\" versao=v1.3.0"), std::string::npos) << logs_[0];
  EXPECT_NE(logs_[1].find("msg=\"atualizado com sucesso\" versao=v1.3.0"), std::string::npos) << logs_[1];
}

TEST_F(UpdaterTest, InstallsAnOlderPublishedVersion) {
  Publish("v1.0.0", new_build_);
  auto r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), new_build_);
}

TEST_F(UpdaterTest, StaleRollbackCopyIsReplacedAndTargetNeverVanishes) {
  ASSERT_TRUE(base::WriteFile(target() + ".old", "stale", 0644));
  Publish("v1.3.0", new_build_);
  std::vector<std::string> seen;
  auto o = Options();
  o.on_stage = [&](std::string_view stage, const std::string& t) {
    EXPECT_EQ(t, target());
    if (stage == "before-swap") {
      // The rollback copy holds the running build, and the target still names it.
      seen.push_back(base::ReadFile(t + ".old").value_or("<missing>"));
      seen.push_back(base::ReadFile(t).value_or("<missing>"));
    }
  };
  auto r = Make(o).Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{old_build_, old_build_}));
  EXPECT_EQ(Installed(), new_build_);
  EXPECT_FALSE(Exists(target() + ".old"));
}

TEST_F(UpdaterTest, DownloadSizeLimit) {
  Publish("v1.3.0", Build(1048575, "short-build"));
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download falhou: download truncado: 1048575 bytes (minimo esperado 1048576)");
  ExpectUntouched();

  std::string exact = Build(1048576, "exact-build");
  Publish("v1.3.0", exact);
  r = Make().Update();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Installed(), exact);
}

TEST_F(UpdaterTest, DigestMismatchLeavesTheInstalledFile) {
  std::string sum = Sha256sum(target());  // some other file's digest
  struct Case {
    std::string name;
    std::string manifest_digest;
  };
  std::string good;
  {
    server_->File("build.bin", new_build_);
    good = Sha256sum(server_->dir() + "/build.bin");
  }
  Case cases[] = {{"upper case", Upper(good)}, {"wrong", sum}};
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
  o.download_timeout = std::chrono::milliseconds(500);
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
  EXPECT_EQ(r.error().message(), "download falhou: open " + target() + ".new: is a directory");
  EXPECT_EQ(Installed(), old_build_);
  EXPECT_FALSE(Exists(target() + ".old"));
}

TEST_F(UpdaterTest, DownloadOnlySpeaksHTTP) {
  ASSERT_TRUE(base::WriteFile(tmp_ / "local.bin", new_build_, 0644));
  server_->Routes(Signed(json{{"version", "v1.3.0"}, {"url", "file://" + tmp_ / "local.bin"}, {"sha256", "x"}}.dump()));
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("download falhou: Get ", 0), 0u) << r.error().message();
  ExpectUntouched();
}

TEST_F(UpdaterTest, FailedPostInstallCheckPutsThePreviousFileBack) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
  o.on_stage = [](std::string_view stage, const std::string& t) {
    if (stage == "after-swap") {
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
  auto out = base::RealProcessRunner().Run(base::Command::Collect({link()}));
  EXPECT_EQ(out.out, "old-build\n");
}

TEST_F(UpdaterTest, FailedPostInstallCheckWithoutRollbackCopySaysSo) {
  Publish("v1.3.0", new_build_);
  auto o = Options();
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
  if (!run.Run(base::Command::Quiet({"chattr", "+i", target()})).ok()) GTEST_SKIP() << "chattr +i not possible here";
  struct Unlock {
    std::string path;
    ~Unlock() { base::RealProcessRunner().Run(base::Command::Quiet({"chattr", "-i", path})); }
  } unlock{target()};
  Publish("v1.3.0", new_build_);
  std::string copy_seen;
  auto o = Options();
  o.on_stage = [&](std::string_view stage, const std::string& t) {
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
  EXPECT_EQ(r.error().message(), "localizando o executavel em uso (alternativa " + o.fallback_exe + ": realpath " +
                                     o.fallback_exe + ": no such file or directory): realpath " + o.self_exe +
                                     ": no such file or directory");
  EXPECT_FALSE(Downloaded());
  ExpectUntouched();
}

TEST_F(UpdaterTest, ManifestFailuresComeBackUnchangedFromUpdate) {
  auto r = Make().Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "servidor retornou status 404");
  ExpectUntouched();
}

// --- verifySHA256 ------------------------------------------------------------

TEST_F(UpdaterTest, VerifySHA256StreamsTheFile) {
  ASSERT_TRUE(base::WriteFile(tmp_ / "abc", "abc", 0644));
  auto u = Make();
  EXPECT_TRUE(u.verifySHA256(tmp_ / "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  auto st = u.verifySHA256(tmp_ / "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "hash SHA256 nao confere: esperado BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD, "
            "obtido ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  st = u.verifySHA256(tmp_ / "none", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + tmp_ / "none" + ": no such file or directory");

  // A file larger than one read buffer agrees with sha256sum.
  ASSERT_TRUE(base::WriteFile(tmp_ / "big", new_build_, 0644));
  EXPECT_TRUE(u.verifySHA256(tmp_ / "big", Sha256sum(tmp_ / "big")));
}

}  // namespace
}  // namespace qor::selfupdate
