#include "base/userdb.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

TEST(UserDb, NamesByIdFromTheFiles) {
  qor::testing::TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "passwd",
                        "root:x:0:0:root:/root:/bin/bash\n# comment\n+nisuser::::::\nbroken line\n"
                        "daemon:x:1:1::/:/usr/sbin/nologin\nqor:x:1000:1000:,,,:/home/qor:/bin/sh\n"
                        "alias:x:1000:1000::/:/bin/sh\nodd:x:12a:1::/:/bin/sh\n",
                        0644));
  ASSERT_TRUE(WriteFile(tmp / "group", "root:x:0:\ndocker:x:999:qor\nqor:x:1000:\n", 0644));
  struct Case {
    unsigned id;
    std::string user, group;
  } cases[] = {
      {0, "root", "root"}, {1, "daemon", ""}, {1000, "qor", "qor"},  // the first line with the id
      {999, "", "docker"}, {12, "", ""},                             // "12a" is no id
      {4242, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(UserName(c.id, tmp / "passwd"), c.user);
    EXPECT_EQ(GroupName(c.id, tmp / "group"), c.group);
  }
  EXPECT_EQ(UserName(0, tmp / "missing"), "");
}

}  // namespace
}  // namespace qor::base
