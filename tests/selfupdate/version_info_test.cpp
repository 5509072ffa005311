/*
 * Exercises three parsers used by self-update: a JSON manifest into a VersionInfo record, a build
 * tag into an orderable value, and a UTC timestamp into Unix seconds. Each test walks a table of
 * literal texts and calls its parser directly, with no state shared between tests. Refused input
 * shows up as a result that tests false, so acceptance and refusal are checked the same way for
 * all three.
 */
#include <gtest/gtest.h>

#include "selfupdate/updater.hpp"

namespace qor::selfupdate {
namespace {

TEST(DecodeVersionInfo, ReadsTheFields) {
  struct Case {
    const char* name;
    const char* body;
    // Filled by position in the order Version, URL, SHA256, Created, Size. The first four are all
    // texts, so reordering them in VersionInfo would still compile but break these rows.
    VersionInfo want;
  } cases[] = {
      {"plain", R"({"version":"v2","url":"https://x/q","sha256":"ab"})", {"v2", "https://x/q", "ab", "", {}}},
      {"all five",
       R"({"version":"v2.0.0","created":"2026-01-02T03:04:05Z","size":2000000,"url":"u","sha256":"ab"})",
       {"v2.0.0", "u", "ab", "2026-01-02T03:04:05Z", 2000000}},
      {"keys in any letter case", R"({"VERSION":"v2","Url":"u","Sha256":"ab","SIZE":7})", {"v2", "u", "ab", "", 7}},
      {"other keys ignored",
       R"({"version":"v2","notes":[1,2],"build":5,"url":"u","sha256":"ab"})",
       {"v2", "u", "ab", "", {}}},
      {"missing keys stay empty", R"({"version":"v2"})", {"v2", "", "", "", {}}},
      {"null leaves a field empty", R"({"version":null,"url":"u","size":null})", {"", "u", "", "", {}}},
      {"only the first value is read", R"({"version":"v2"} {"version":"v3"} trailing)", {"v2", "", "", "", {}}},
      {"the later of two spellings wins", R"({"version":"a","Version":"b"})", {"b", "", "", "", {}}},
      {"a null body is an empty record", "null", {"", "", "", "", {}}},
      {"surrounding blanks", " \n {\"version\":\"v2\"}\n", {"v2", "", "", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeVersionInfo(c.body);
    // Must be an ASSERT, because the lines below dereference r; a refused body ends the test here
    // and the remaining cases do not run.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Version, c.want.Version);
    EXPECT_EQ(r->URL, c.want.URL);
    EXPECT_EQ(r->SHA256, c.want.SHA256);
    EXPECT_EQ(r->Created, c.want.Created);
    EXPECT_EQ(r->Size, c.want.Size);
  }
}

TEST(DecodeVersionInfo, RefusesWhatIsNotAManifest) {
  for (const char* body :
       {"", "<html></html>", "[1,2]", "\"v2\"", R"({"version":2})", R"({"url":["a"]})",
        "{\"version\":", R"({"size":"2000000"})", R"({"size":-1})", R"({"size":1.5})", R"({"created":1767225600})"}) {
    SCOPED_TRACE(body);
    auto r = DecodeVersionInfo(body);
    EXPECT_FALSE(r);
  }
}

TEST(BuildVersion, OrdersReleasesByTheirNumbers) {
  // Each text is older than the next.
  const char* ascending[] = {"v0.0.0-0-g0000000", "v0.9.0",        "v1.2.0",  "v1.2.0-1-gabc1234",
                             "v1.2.0-10-gabc123", "v1.2.1",        "v1.10.0", "v2.0.0-0-gnew0000",
                             "v10.0.0",           "v999999999.0.0"};
  // Comparing neighbours is enough if the order is transitive; stopping at i + 1 keeps the last
  // access in bounds. Plain text order would fail here, since it puts "v1.10.0" before "v1.2.1".
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = ParseBuildVersion(ascending[i]);
    auto b = ParseBuildVersion(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  // The hash does not order: the same numbers are the same release.
  EXPECT_EQ(ParseBuildVersion("v1.2.0-3-gaaaaaaa"), ParseBuildVersion("v1.2.0-3-gbbbbbbb"));
  // A bare tag equals the same tag with a count of 0.
  EXPECT_EQ(ParseBuildVersion("v1.2.0"), ParseBuildVersion("v1.2.0-0-gaaaaaaa"));
  // A hash of 40 characters is the longest accepted here; the list below refuses one of 41.
  EXPECT_TRUE(ParseBuildVersion("v1.2.0-3-g0123456789012345678901234567890123456789"));

  // Limits seen from both sides: nine digits in a number pass above while ten fail here, and
  // lower-case "gnew0000" parses while "gABC" does not.
  for (const char* bad : {"", "v", "1.2.0", "V1.2.0", "v1.2", "v1.2.0.4", "v1.2.0 ", " v1.2.0", "v1.2.0-3",
                          "v1.2.0-3-g", "v1.2.0-3-gABC", "v1.2.0-x-gabc", "v1.-2.0", "v1.2.0-dirty", "v1234567890.0.0",
                          "v+1.2.0", "v1.2.0-3-g0123456789012345678901234567890123456789a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBuildVersion(bad));
  }
}

TEST(Created, OnlyUTCSecondsInOneForm) {
  // The first and last rows are the two ends of the accepted range, 2000 through 2099; one second
  // outside either end is refused below.
  EXPECT_EQ(ParseCreated("2000-01-01T00:00:00Z"), 946684800);
  EXPECT_EQ(ParseCreated("2026-03-01T12:00:00Z"), 1772366400);
  EXPECT_EQ(ParseCreated("2024-02-29T23:59:59Z"), 1709251199);
  EXPECT_EQ(ParseCreated("2099-12-31T23:59:59Z"), 4102444799);
  // "+026" keeps the expected length, so it catches a number parser that tolerates a sign.
  // 2025-02-29 fails where 2024-02-29 passes, so leap years count.
  for (const char* bad :
       {"", "2026-03-01", "2026-03-01T12:00:00", "2026-03-01T12:00:00+00:00", "2026-03-01 12:00:00Z",
        "2026-03-01T12:00:00.5Z", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-03-01T24:00:00Z", "2026-03-01t12:00:00z", "+026-03-01T12:00:00Z",
        // Well formed, but no release is made in these years.
        "1970-01-01T00:00:00Z", "1999-12-31T23:59:59Z", "2100-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
        "0000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCreated(bad));
  }
}

}  // namespace
}  // namespace qor::selfupdate
