/*
 * Checks how errors gain context as they travel up: each wrap adds text in front while the
 * identity and exit code of the innermost error stay reachable. Result is checked as the carrier
 * of either a value or such an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qor {
namespace {

// Wrap supplies the ": " separator itself, while a Wrapf format brings its own. Is looks down the
// chain only, so the sentinel does not match the error wrapped around it.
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

// A plain error exits with 1. Quiet code 3 survives two wraps, so callers may add context without
// changing the exit status.
TEST(Error, ExitCodeComesFromTheQuietErrorInTheChain) {
  struct Case {
    const char* name;
    Error err;
    int code;
    bool quiet;
  };
  const Error quiet3 = Error::Quiet(3, "container parado");
  const Case cases[] = {
      {"plain", Error("falhou"), 1, false},
      {"quiet", quiet3, 3, true},
      {"wrapped quiet", Wrap(Wrapf(quiet3, "stack {}: ", "worker"), "status"), 3, true},
      {"plain wrapping plain", Wrap(Error("x"), "y"), 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.ExitCode(), c.code) << c.name;
    EXPECT_EQ(c.err.IsQuiet(), c.quiet) << c.name;
  }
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
