#include "base/log.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qor::log {
namespace {

// Sets TZ for one test and puts the previous value back however the test
// ends, so a failed assertion cannot leak the zone into later tests.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(Log, QuotesOnlyWhatNeedsQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"/opt/qor/etc/docker-compose-manager.yml", "/opt/qor/etc/docker-compose-manager.yml"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want) << c.in;
}

TEST(Log, RecordLayoutAndLevelFilter) {
  // Sao Paulo's offset written out as a POSIX rule: no time zone database needed.
  TzScope tz("<-03>3");
  std::vector<std::string> lines;
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1771329600123LL));
  Logger l(
      Level::Info, [&](std::string_view s) { lines.emplace_back(s); }, [t] { return t; });
  l.Debug("escondido");
  l.Info("compose gerado", {{"stack", "manager"}, {"path", "/opt/qor/etc/x.yml"}, {"n", 3}});
  l.Warn("falha tolerada", {{"error", "exit status 1"}, {"file", ""}});
  l.Debug("args", {{"args", std::vector<std::string>{"compose", "up"}}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2026-02-17T09:00:00.123-03:00 level=INFO msg=\"compose gerado\" stack=manager "
            "path=/opt/qor/etc/x.yml n=3");
  EXPECT_EQ(lines[1],
            "time=2026-02-17T09:00:00.123-03:00 level=WARN msg=\"falha tolerada\" error=\"exit status 1\" file=\"\"");

  Logger d(
      Level::Debug, [&](std::string_view s) { lines.emplace_back(s); }, [t] { return t; });
  d.Debug("executando comando", {{"args", std::vector<std::string>{"compose", "up"}}});
  EXPECT_EQ(lines.back(),
            "time=2026-02-17T09:00:00.123-03:00 level=DEBUG msg=\"executando comando\" args=\"[compose up]\"");
}

TEST(Log, UtcTimeEndsInZ) {
  TzScope tz("UTC0");
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1771329600005LL));
  EXPECT_EQ(FormatTime(t), "2026-02-17T12:00:00.005Z");
}

}  // namespace
}  // namespace qor::log
