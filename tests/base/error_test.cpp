#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(Error, WrapKeepsTextAndIdentityThroughManyLevels) {
  static const Error kSentinel("sem diretiva build");
  Error e = Wrapf(kSentinel, "stack {}: ", "worker");
  e = Wrap(e, "upgrade");
  e = Wrapf(e, "fase {}: ", 3);
  EXPECT_EQ(e.message(), "fase 3: upgrade: stack worker: sem diretiva build");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(kSentinel.Is(e));
  // Same text, other identity.
  EXPECT_FALSE(e.Is(Error("sem diretiva build")));
  // Copies share identity.
  Error copy = kSentinel;
  EXPECT_TRUE(e.Is(copy));
}

TEST(Error, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoError(ENOENT).message(), "no such file or directory");
  EXPECT_EQ(ErrnoError(ENOENT, "open", "/x").message(), "open /x: no such file or directory");
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("falhou {}", 1));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "falhou 1");
}

}  // namespace
}  // namespace qor
