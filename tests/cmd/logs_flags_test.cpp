// What logs accepts for --tail and --since before anything reaches Compose.

#include "cmd/logs_flags.hpp"

#include <gtest/gtest.h>

#include "cmd/actions.hpp"
#include "fakes/context.hpp"
#include "fakes/fakes.hpp"

namespace qor::cmd {
namespace {

// The value is taken literally, without trimming or case folding: "5 " and "ALL" are refused. Nine
// digits pass ("999999999") and ten do not ("9999999999"), so the upper limit lies between them.
TEST(LogsValues, TailIsAWholeNumberOrAll) {
  for (const char* ok : {"0", "5", "100", "all", "999999999"}) EXPECT_TRUE(CheckTail(ok)) << ok;
  for (const char* bad : {"", "-5", "+5", "1.5", "dez", "ALL", "5 ", "--follow", "1e3", "9999999999"}) {
    auto st = CheckTail(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().message().find("valor invalido para --tail: \""), std::string::npos);
    EXPECT_NE(st.error().message().find("use um numero inteiro nao negativo ou all"), std::string::npos);
  }
}

// Durations need a unit for each number, and a date may stand alone or carry a time. With a time
// the seconds are required but the zone is optional; a lower-case t and second 60 are accepted.
TEST(LogsValues, SinceIsADurationOrAnRfc3339Time) {
  for (const char* ok : {"10m", "2h", "1h30m", "90s", "1h30m15s", "500ms", "2026-02-17", "2026-02-17T08:00:00Z",
                         "2026-02-17T08:00:00", "2026-02-17T08:00:00.123-03:00", "2026-12-31t23:59:60+05:30"}) {
    EXPECT_TRUE(CheckSince(ok)) << ok;
  }
  // Shape and range are both checked: "2026-2-17" lacks a digit, while "2026-13-01" has the right
  // shape and a month out of range. A plain number, even one as long as "1700000000", is refused.
  for (const char* bad : {"", "10", "m", "10x", "-10m", "--follow", "10m ", "1h-5m", "2026-13-01", "2026-02-32",
                          "2026-2-17", "2026-02-17T25:00:00Z", "2026-02-17T08:00Z", "2026-02-17T08:00:00+3",
                          "2026-02-17T08:00:00Zx", "2026-02-17 08:00:00", "1700000000", "ontem", "$(id)"}) {
    auto st = CheckSince(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().message().find("valor invalido para --since: \""), std::string::npos) << bad;
  }
}

// Refused values never reach docker: the command fails before running anything.
TEST(LogsValues, RefusedValuesRunNothing) {
  // Each case has one bad value, so the expected error shows which check refused it. In the last
  // case "manager" is a good name and the second service name is the one reported.
  struct Case {
    LogsFlags flags;
    Args args;
    const char* error;
  } cases[] = {
      {{false, "dez", ""}, {"manager"}, "valor invalido para --tail: \"dez\""},
      {{false, "100", "-f"}, {"manager"}, "valor invalido para --since: \"-f\""},
      {{false, "100", ""}, {"manager", "--no-color"}, "nome de servico invalido: \"--no-color\""},
  };
  for (const auto& c : cases) {
    qor::testing::FakeContext fc;
    qor::testing::FakeRunner& runner = fc.runner;
    auto st = runLogs(fc.ctx, c.args, c.flags);
    ASSERT_FALSE(st) << c.error;
    // rfind with position 0 can only match at the very start, so this means "begins with"; the
    // message may go on after the quoted part.
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_TRUE(runner.Argvs().empty());
  }
}

}  // namespace
}  // namespace qor::cmd
