// The one SHA-256: known digests, and a file spanning several read chunks
// against coreutils' sha256sum.

#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

using qor::testing::TempDir;

// Both ways of feeding the hash must agree, so the digest cannot depend on how the text is cut up.
// For the empty text the loop below never calls Update, which checks a digest taken from a fresh
// object.
TEST(Sha256, KnownDigestsWholeOrPieceByPiece) {
  struct Case {
    std::string text, hex;
  };
  for (const auto& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       }) {
    Sha256 whole;
    whole.Update(c.text);
    EXPECT_EQ(whole.HexDigest().value(), c.hex);
    Sha256 pieces;
    for (char ch : c.text) pieces.Update(&ch, 1);
    EXPECT_EQ(pieces.HexDigest().value(), c.hex);
  }
}

TEST(Sha256, FileAgreesWithSha256sumAndNamesAMissingFile) {
  TempDir d;
  std::string data;
  // The counter makes every line different, so a chunk read twice, left out or put in the wrong
  // order would change the digest.
  for (int i = 0; data.size() < 2'500'000; ++i) data += "linha " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFile(d / "f", data, 0600));
  auto res = RealProcessRunner().Run(Command::Collect({"sha256sum", d / "f"}));
  ASSERT_TRUE(res.ok()) << res.err;
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(FileSHA256(d / "f").value(), res.out.substr(0, 64));

  auto missing = FileSHA256(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + d / "none" + ": no such file or directory");
}

}  // namespace
}  // namespace qor::base
