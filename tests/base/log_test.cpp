/*
 * Checks how log records are formatted, filtered by level and kept in a file. The Logger tests
 * pass lambdas as sinks that gather lines in vectors, and where the time stamp matters they also
 * pass a fixed clock and pin TZ, so whole records can be compared as text. The LogFile tests write
 * real files in a temporary directory and then look at contents, permission bits and rotated
 * names. TZ belongs to the whole process, so a test that changes it holds a TzScope for as long as
 * it formats times.
 */
#include "base/log.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::log {
namespace {

// Sets TZ for one test and puts the previous value back however the test
// ends, so a failed assertion cannot leak the zone into later tests.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    // The old value is copied before setenv runs, since the pointer from getenv need not stay
    // valid once the variable changes.
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzScope() {
    // A variable that was unset is removed again rather than set to an empty string, which the C
    // library would read as a zone setting.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore TZ a second time, when its own life ends.
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  // Empty when TZ was not set at all, which differs from TZ set to "".
  std::optional<std::string> saved_;
};

// An empty value is written as "" so that it still shows after its key. Blanks, "=", quotes,
// newlines and tabs bring on the quotes, and the last three are escaped inside them. A backslash
// alone does not, so back\slash stays bare.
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
  // Both loggers below append here, which is why the debug record is later read with lines.back().
  std::vector<std::string> lines;
  // These milliseconds are 12:00:00.123 UTC. A POSIX rule counts hours west of Greenwich as
  // positive, so the 3 in the zone gives 09:00:00.123-03:00.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1771329600123LL));
  Logger l(
      Level::Info, [&](std::string_view s) { lines.emplace_back(s); }, [t] { return t; });
  l.Debug("escondido");
  l.Info("compose gerado", {{"stack", "manager"}, {"path", "/opt/qor/etc/x.yml"}, {"n", 3}});
  l.Warn("falha tolerada", {{"error", "exit status 1"}, {"file", ""}});
  l.Debug("args", {{"args", std::vector<std::string>{"compose", "up"}}});
  // Four calls leave two lines: both Debug records are below Info and never reach the sink.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2026-02-17T09:00:00.123-03:00 level=INFO msg=\"compose gerado\" stack=manager "
            "path=/opt/qor/etc/x.yml n=3");
  EXPECT_EQ(lines[1],
            "time=2026-02-17T09:00:00.123-03:00 level=WARN msg=\"falha tolerada\" error=\"exit status 1\" file=\"\"");

  Logger d(
      Level::Debug, [&](std::string_view s) { lines.emplace_back(s); }, [t] { return t; });
  // A list becomes one value, its items joined with blanks in brackets; those blanks then make the
  // whole value need quotes.
  d.Debug("executando comando", {{"args", std::vector<std::string>{"compose", "up"}}});
  EXPECT_EQ(lines.back(),
            "time=2026-02-17T09:00:00.123-03:00 level=DEBUG msg=\"executando comando\" args=\"[compose up]\"");
}

TEST(Log, UtcTimeEndsInZ) {
  TzScope tz("UTC0");
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1771329600005LL));
  // Five milliseconds are padded to .005, and a zero offset is written as Z instead of +00:00.
  EXPECT_EQ(FormatTime(t), "2026-02-17T12:00:00.005Z");
}

// Standard error gets the records from its level (warnings under --quiet);
// the second destination, the log file, from its own.
TEST(Log, ExtraSinkHasItsOwnLevel) {
  std::vector<std::string> err, file;
  Logger l(Level::Warn, [&](std::string_view s) { err.emplace_back(s); });
  l.SetExtraSink([&](std::string_view s) { file.emplace_back(s); }, Level::Info);
  // Info counts as enabled although the main sink starts at Warn, because the extra sink wants it.
  // Debug is below both levels.
  EXPECT_TRUE(l.Enabled(Level::Info));
  EXPECT_FALSE(l.Enabled(Level::Debug));
  l.Debug("nada");
  l.Info("compose gerado");
  l.Warn("falha tolerada");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("level=WARN"), std::string::npos);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("level=INFO msg=\"compose gerado\""), std::string::npos);
  // An empty function takes the extra sink away, and the level given with it no longer counts:
  // Info is then disabled again.
  l.SetExtraSink({}, Level::Info);
  l.Info("depois");
  EXPECT_EQ(file.size(), 2u);
  EXPECT_FALSE(l.Enabled(Level::Info));
}

// A path that cannot be read gives 0, which matches none of the expected modes, so a missing file
// fails the check. The mask drops the file type and keeps the permission and special bits.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(LogFile, AppendsPrivatelyAndRotatesBySize) {
  qor::testing::TempDir dir;
  const std::string path = dir.path() + "/var/log/qorctl.log";
  const std::string line(40, 'x');  // 41 bytes with its newline
  {
    // Two records make 82 bytes and fit the limit of 100. The block ends this writer before
    // another one opens the same path.
    LogFile f(path, 100, 3);
    for (int i = 0; i < 2; ++i) f.Append(line);
  }
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/var/log"), 0700u);
  // The missing directories are made on the way: the one that holds the log is for the owner
  // alone, the one above it also lets the group in.
  EXPECT_EQ(ModeOf(dir.path() + "/var"), 0750u);
  EXPECT_EQ(base::ReadFile(path).value(), line + "\n" + line + "\n");

  // Another writer later: the third record would pass 100 bytes, so the file
  // moves to .1 first; the oldest beyond three files is dropped.
  LogFile g(path, 100, 3);
  // The file starts with two x records, 82 bytes, so a moves them to .1 and b fits beside a. Then
  // c moves ab to .1 and xx to .2, e drops xx, and g leaves ef in .1 and cd in .2.
  for (int i = 0; i < 7; ++i) g.Append(std::string(40, static_cast<char>('a' + i)));
  EXPECT_EQ(base::ReadFile(path).value(), std::string(40, 'g') + "\n");
  EXPECT_EQ(base::ReadFile(path + ".1").value(), std::string(40, 'e') + "\n" + std::string(40, 'f') + "\n");
  EXPECT_EQ(base::ReadFile(path + ".2").value(), std::string(40, 'c') + "\n" + std::string(40, 'd') + "\n");
  EXPECT_FALSE(base::PathExists(path + ".3"));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(LogFile, NeverWritesThroughALink) {
  qor::testing::TempDir dir;
  const std::string target = dir.path() + "/elsewhere";
  // The target exists and is empty, so even one record written through the link would show in the
  // last check.
  ASSERT_TRUE(base::WriteFile(target, "", 0644));
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/qorctl.log").c_str()), 0);
  LogFile f(dir.path() + "/qorctl.log");
  f.Append("time=x level=INFO msg=y");
  EXPECT_EQ(base::ReadFile(target).value(), "");
}

}  // namespace
}  // namespace qor::log
