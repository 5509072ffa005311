// What the build accepts as the update public key compiled into qorctl.

#include <gtest/gtest.h>

#include <string>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"
#include "selfupdate/signing.hpp"

namespace qor::testing {
namespace {

base::ProcessOutput KeySource(const std::string& key, const std::string& out) {
  return base::RealProcessRunner().Run(base::Command::Combined(
      {QOR_CMAKE, "-DKEY=" + key, "-DOUT=" + out, "-P", std::string(QOR_SOURCE_DIR) + "/cmake/update_key.cmake"}));
}

TEST(UpdateKeySource, CarriesTheEd25519PublicKey) {
  SigningKey key;
  TempDir dir;
  auto r = KeySource(key.PublicPath(), dir / "key.cpp");
  ASSERT_TRUE(r.ok()) << r.out;
  auto pem = base::SplitLines(key.PublicPEM());
  ASSERT_EQ(pem.size(), 3u);
  EXPECT_EQ(base::ReadFile(dir / "key.cpp").value(),
            "// Generated. The release public key of update manifests.\nnamespace qor::build {\n"
            "extern const char* const kUpdatePublicKey;\nconst char* const kUpdatePublicKey = "
            "\"-----BEGIN PUBLIC KEY-----\\n" +
                pem[1] + "\\n-----END PUBLIC KEY-----\\n\";\n}\n");

  // No key: an empty text, which refuses every update.
  r = KeySource("", dir / "none.cpp");
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_NE(base::ReadFile(dir / "none.cpp").value().find("kUpdatePublicKey = \"\";"), std::string::npos);
}

TEST(UpdateKeySource, RefusesAnythingButOneEd25519PublicKey) {
  SigningKey key, other;
  TempDir dir;
  auto ec = base::RealProcessRunner().Run(base::Command::Collect(
      {"bash", "-c", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout"}));
  ASSERT_TRUE(ec.ok()) << ec.err;
  ASSERT_TRUE(base::WriteFile(dir / "ec.pub.pem", ec.out, 0644));
  ASSERT_TRUE(base::WriteFile(dir / "two.pub.pem", key.PublicPEM() + other.PublicPEM(), 0644));
  ASSERT_TRUE(base::WriteFile(dir / "text.pem", "not a key\n", 0644));
  struct Case {
    std::string name, key, message;
  } cases[] = {
      // The worst mistake: the private key would ship inside every binary.
      {"private key", key.PrivatePath(), "holds a private key"},
      {"EC key", dir / "ec.pub.pem", "is not one Ed25519 public key"},
      {"two keys", dir / "two.pub.pem", "is not one Ed25519 public key"},
      {"no PEM", dir / "text.pem", "is not one Ed25519 public key"},
      {"relative path", "key.pub.pem", "not found (an absolute path is needed)"},
      {"missing file", dir / "none.pem", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = KeySource(c.key, dir / "key.cpp");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(base::IsRegularFile(dir / "key.cpp"));
  }
}

}  // namespace
}  // namespace qor::testing
