#include <gtest/gtest.h>

#include "selfupdate/updater.hpp"

namespace qor::selfupdate {
namespace {

TEST(DecodeVersionInfo, ReadsTheThreeFields) {
  struct Case {
    const char* name;
    const char* body;
    VersionInfo want;
  } cases[] = {
      {"plain", R"({"version":"v2","url":"https://x/q","sha256":"ab"})", {"v2", "https://x/q", "ab"}},
      {"keys in any letter case", R"({"VERSION":"v2","Url":"u","Sha256":"ab"})", {"v2", "u", "ab"}},
      {"other keys ignored", R"({"version":"v2","notes":[1,2],"size":5,"url":"u","sha256":"ab"})", {"v2", "u", "ab"}},
      {"missing keys stay empty", R"({"version":"v2"})", {"v2", "", ""}},
      {"null leaves a field empty", R"({"version":null,"url":"u"})", {"", "u", ""}},
      {"only the first value is read", R"({"version":"v2"} {"version":"v3"} trailing)", {"v2", "", ""}},
      {"the later of two spellings wins", R"({"version":"a","Version":"b"})", {"b", "", ""}},
      {"a null body is an empty record", "null", {"", "", ""}},
      {"surrounding blanks", " \n {\"version\":\"v2\"}\n", {"v2", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeVersionInfo(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Version, c.want.Version);
    EXPECT_EQ(r->URL, c.want.URL);
    EXPECT_EQ(r->SHA256, c.want.SHA256);
  }
}

TEST(DecodeVersionInfo, RefusesWhatIsNotAManifest) {
  for (const char* body :
       {"", "<html></html>", "[1,2]", "\"v2\"", R"({"version":2})", R"({"url":["a"]})", "{\"version\":"}) {
    SCOPED_TRACE(body);
    auto r = DecodeVersionInfo(body);
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace qor::selfupdate
