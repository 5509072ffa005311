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

// Runs the CMake script in script mode and returns its exit status and output. The -D definitions
// stand before -P because cmake reads its arguments in order and runs the script with those
// already set. An empty `next` is still passed, as NEXT_KEY with no value.
base::ProcessOutput KeySource(const std::string& key, const std::string& out, const std::string& next = "") {
  return base::RealProcessRunner().Run(
      base::Command::Combined({QOR_CMAKE, "-DKEY=" + key, "-DNEXT_KEY=" + next, "-DOUT=" + out, "-P",
                               std::string(QOR_SOURCE_DIR) + "/cmake/update_key.cmake"}));
}

// The C++ text of a key as the generated source carries it.
std::string Literal(const SigningKey& key) {
  // An Ed25519 public key is 44 bytes of DER, thus 60 base64 characters, which fit on one PEM
  // line. The file is therefore three lines: header, that one line, footer. The doubled
  // backslashes put the two characters \n into the expected source, not a line break.
  auto pem = base::SplitLines(key.PublicPEM());
  EXPECT_EQ(pem.size(), 3u);
  return "\"-----BEGIN PUBLIC KEY-----\\n" + pem.at(1) + "\\n-----END PUBLIC KEY-----\\n\"";
}

// Builds the whole expected file, to be compared byte for byte, so a change of layout in the
// script must be repeated here. Both arguments are finished C++ literals with their quotes; an
// absent key is passed as a pair of quotes.
std::string Source(const std::string& current, const std::string& next) {
  return "// Generated. The release public keys of update manifests.\nnamespace qor::build {\n"
         "extern const char* const kUpdatePublicKey;\nextern const char* const kUpdateNextPublicKey;\n"
         "const char* const kUpdatePublicKey = " +
         current + ";\nconst char* const kUpdateNextPublicKey = " + next + ";\n}\n";
}

TEST(UpdateKeySource, CarriesTheEd25519PublicKeys) {
  SigningKey key, next;
  TempDir dir;
  auto r = KeySource(key.PublicPath(), dir / "key.cpp");
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(base::ReadFile(dir / "key.cpp").value(), Source(Literal(key), "\"\""));

  // The next key, announced ahead of a key change, is carried beside it.
  r = KeySource(key.PublicPath(), dir / "two.cpp", next.PublicPath());
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(base::ReadFile(dir / "two.cpp").value(), Source(Literal(key), Literal(next)));

  // No key: an empty text, which refuses every update.
  r = KeySource("", dir / "none.cpp");
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(base::ReadFile(dir / "none.cpp").value(), Source("\"\"", "\"\""));
}

TEST(UpdateKeySource, NextKeyMustBeAnotherKeyBesideACurrentOne) {
  SigningKey key, next;
  TempDir dir;
  struct Case {
    std::string name, key, next, message;
  } cases[] = {
      {"next without current", "", next.PublicPath(), "needs a current one"},
      {"the current key twice", key.PublicPath(), key.PublicPath(), "is the current key"},
      {"a private next key", key.PublicPath(), next.PrivatePath(), "holds a private key"},
  };
  // The cases share one output path, and its absence is checked after each run, so a refusal must
  // happen before the script writes anything there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = KeySource(c.key, dir / "key.cpp", c.next);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(base::IsRegularFile(dir / "key.cpp"));
  }
}

TEST(UpdateKeySource, RefusesAnythingButOneEd25519PublicKey) {
  SigningKey key, other;
  TempDir dir;
  // genpkey writes the private key to the pipe and pkey turns it into the public half. The result
  // is a well-formed public key PEM, so just its algorithm is wrong.
  auto ec = base::RealProcessRunner().Run(base::Command::Collect(
      {"bash", "-c", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout"}));
  ASSERT_TRUE(ec.ok()) << ec.err;
  ASSERT_TRUE(base::WriteFile(dir / "ec.pub.pem", ec.out, 0644));
  // Two valid PEM blocks in a row: each would pass alone, so this checks that the script looks at
  // the whole file.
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
    // A substring is searched for because the output also holds whatever else cmake prints around
    // the message.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(base::IsRegularFile(dir / "key.cpp"));
  }
}

}  // namespace
}  // namespace qor::testing
