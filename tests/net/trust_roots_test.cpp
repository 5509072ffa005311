/*
 * Checks which bundle file or certificate directory FindTrustRoots picks, using trees built in
 * temporary directories in place of the machine's own /etc. The default search paths are prefixed
 * with such a root, and test files are created at the same absolute paths beneath it. Results come
 * back with the prefix, so the expected values carry it too.
 */
#include "net/trust_roots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::net {
namespace {

using base::DirName;
using base::MkdirAll;
using base::WriteFile;
using qor::testing::TempDir;

// Only shaped like a certificate: the body is a stub, so these tests depend on the search not
// decoding it.
constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// The usual places, under `root`.
TrustRootsSearch SearchUnder(const std::string& root) {
  // A default-constructed search already lists the usual places. They are changed in place, which
  // keeps their order.
  TrustRootsSearch s;
  for (auto& f : s.files) f = root + f;
  for (auto& d : s.dirs) d = root + d;
  return s;
}

// `abs` starts with a slash, so it is appended to the root as it is. A failed assertion leaves
// only this helper, not the calling test.
void PutUnder(const std::string& root, const std::string& abs, const std::string& content = kPem) {
  ASSERT_TRUE(MkdirAll(DirName(root + abs), 0755));
  ASSERT_TRUE(WriteFile(root + abs, content, 0644));
}

class TrustRootsTest : public ::testing::Test {
 protected:
  TrustRootsSearch Search() const { return SearchUnder(tmp_.path()); }
  void Put(const std::string& abs, const std::string& content = kPem) { PutUnder(tmp_.path(), abs, content); }
  TempDir tmp_;
};

TEST_F(TrustRootsTest, EachDistributionsPlaceIsFound) {
  struct Case {
    std::vector<std::string> present;
    std::string file, dir;
  } cases[] = {
      {{"/etc/ssl/certs/ca-certificates.crt"}, "/etc/ssl/certs/ca-certificates.crt", ""},
      {{"/etc/pki/tls/certs/ca-bundle.crt"}, "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
      {{"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem", ""},
      // Debian's bundle wins over Red Hat's when both exist.
      {{"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      // Only a hashed directory.
      {{"/etc/ssl/certs/5ad8a5d6.0"}, "", "/etc/ssl/certs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present.back());
    // A new root for each case, so a bundle from an earlier one cannot be found.
    TempDir root;
    for (const auto& p : c.present) PutUnder(root.path(), p);
    auto r = FindTrustRoots(SearchUnder(root.path()));
    ASSERT_TRUE(r) << r.error().message();
    // An empty expectation must stay empty and not turn into the root itself.
    EXPECT_EQ(r->file, c.file.empty() ? "" : root.path() + c.file);
    EXPECT_EQ(r->dir, c.dir.empty() ? "" : root.path() + c.dir);
  }
}

TEST_F(TrustRootsTest, AnEmptyBundleIsSkipped) {
  // This place wins when its file has content, as the table above shows, so the later one is
  // chosen only because of the zero length.
  Put("/etc/ssl/certs/ca-certificates.crt", "");
  Put("/etc/pki/tls/certs/ca-bundle.crt");
  auto r = FindTrustRoots(Search());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file, tmp_.path() + "/etc/pki/tls/certs/ca-bundle.crt");
}

TEST_F(TrustRootsTest, NoneFoundNamesEveryPlaceTried) {
  // The directory exists and is not empty, but holds nothing that may count as a certificate.
  Put("/etc/ssl/certs/README", "not a certificate\n");
  auto r = FindTrustRoots(Search());
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(m.rfind("nenhum certificado raiz confiavel encontrado (procurados: ", 0), 0u) << m;
  for (const auto& f : Search().files) EXPECT_NE(m.find(f), std::string::npos) << f;
  EXPECT_NE(m.find(tmp_.path() + "/etc/pki/tls/certs/"), std::string::npos);
  // No hint to trust roots from the environment, which is not read.
  EXPECT_EQ(m.find("SSL_CERT"), std::string::npos);
}

}  // namespace
}  // namespace qor::net
