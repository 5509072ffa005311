#pragma once
// A command context made of fakes: recording runner, scripted terminal, fake
// clock, a logger writing to the fake terminal's standard error (as the real
// one does), and the host locations below a fresh temporary root.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "fakes/fakes.hpp"

namespace qor::testing {

struct FakeContext {
  explicit FakeContext(FakeRunner::Mode mode = FakeRunner::Mode::Strict)
      : runner(mode),
        logger(log::Level::Info,
               [this](std::string_view line) {
                 std::string s(line);
                 s += '\n';
                 term.WriteErr(s);
               }),
        ctx{runner, term, clock, logger, base::HostPaths::Under(root.path())} {}
  FakeContext(const FakeContext&) = delete;
  FakeContext& operator=(const FakeContext&) = delete;

  TempDir root;
  FakeRunner runner;
  FakeTerminal term;
  FakeClock clock;
  log::Logger logger;
  base::Context ctx;
};

}  // namespace qor::testing
