// The service table and the creation of the service directories.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/stacks.hpp"
#include "fakes/fakes.hpp"
#include "setup/directories.hpp"

namespace qor::setup {
namespace {

using qor::testing::ModeOf;

using qor::testing::TempDir;

// Rows and catalogue entries are paired by index, so the table must keep the catalogue's order as
// well as its contents. The paths derive from the key: worker-agent gives /etc/zolt/worker-agent
// and then /config below it.
TEST(ServiceTable, OneRowPerCatalogueStack) {
  const auto rows = AllServiceDirs();
  const auto entries = base::Stacks().All();
  ASSERT_EQ(rows.size(), entries.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Key);
    EXPECT_EQ(rows[i].StackName, entries[i].Stack);
    EXPECT_EQ(rows[i].Key, entries[i].ServiceKey);
    EXPECT_EQ(rows[i].Name, entries[i].DisplayName);
    EXPECT_EQ(rows[i].BasePath, std::string("/etc/zolt/") + rows[i].Key);
    EXPECT_EQ(rows[i].ConfigDir, rows[i].BasePath + "/config");
  }
  // Also pins the worker to the fourth row, index 3, which tests that pick rows by number rely on.
  EXPECT_EQ(EnvFilePath(rows[3]), "/etc/zolt/worker-agent/config/.env");
}

TEST(EnsureServiceDirs, CreatesWithTheirModes) {
  TempDir tmp;
  // Neither etc nor zolt exists in the fresh temporary directory, so the missing parents have to
  // be created too.
  const std::string base = tmp / "etc/zolt";
  auto rows = ServiceDirsUnder(base);
  ::umask(077);
  auto st = EnsureServiceDirs(rows, base, qor::testing::DiscardLogger());
  ::umask(022);
  // Checked only after the umask is back at 022. The umask belongs to the whole process, and a
  // failed ASSERT returns at once, which would leave 077 in force for the tests that follow.
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& row : rows) {
    EXPECT_EQ(ModeOf(row.BasePath), 0700u) << row.BasePath;
    EXPECT_EQ(ModeOf(row.ConfigDir), 0700u) << row.ConfigDir;
  }
  ASSERT_TRUE(EnsureServiceDirs(rows, base, qor::testing::DiscardLogger()));  // idempotent
}

TEST(EnsureServiceDirs, BaseIs0755) {
  TempDir tmp;
  const std::string base = tmp / "zolt";
  ASSERT_TRUE(EnsureServiceDirs(ServiceDirsUnder(base), base, qor::testing::DiscardLogger()));
  // The base is open for others to list and enter, unlike the 0700 directories below it.
  EXPECT_EQ(ModeOf(base), 0755u);
}

TEST(EnsureServiceDirs, TightensDirectoriesThatAlreadyExisted) {
  TempDir tmp;
  const std::string base = tmp / "zolt";
  auto rows = ServiceDirsUnder(base);
  ASSERT_TRUE(base::MkdirAll(rows[2].ConfigDir, 0755));
  // The mode given to mkdir is cut down by the umask, while chmod sets it exactly. Both
  // directories therefore start wider than 0700, whatever the umask is.
  ASSERT_EQ(::chmod(rows[2].BasePath.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(rows[2].ConfigDir.c_str(), 0755), 0);
  ASSERT_TRUE(EnsureServiceDirs({rows[2]}, base, qor::testing::DiscardLogger()));
  EXPECT_EQ(ModeOf(rows[2].BasePath), 0700u);
  EXPECT_EQ(ModeOf(rows[2].ConfigDir), 0700u);
  // Only the rows given are touched.
  EXPECT_FALSE(base::PathExists(rows[0].BasePath));
}

TEST(EnsureServiceDirs, FailuresNameThePathAndStopThere) {
  TempDir tmp;
  const std::string base = tmp / "zolt";
  auto rows = ServiceDirsUnder(base);
  ASSERT_TRUE(base::MkdirAll(base, 0755));
  // A regular file in the place of the second row's directory makes its creation fail, with rows
  // before and after it to show how far the work got.
  ASSERT_TRUE(base::WriteFile(rows[1].BasePath, "not a directory", 0644));
  auto st = EnsureServiceDirs(rows, base, qor::testing::DiscardLogger());
  ASSERT_FALSE(st);
  // The full chain is compared: the outer part gives the step and the path, the inner one the
  // call, the path again and the system's reason.
  EXPECT_EQ(st.error().message(),
            "criando diretorio " + rows[1].BasePath + ": mkdir " + rows[1].BasePath + ": not a directory");
  EXPECT_TRUE(base::IsDirectory(rows[0].ConfigDir));  // rows before it are done
  EXPECT_FALSE(base::PathExists(rows[2].BasePath));   // rows after it untouched

  ASSERT_TRUE(base::WriteFile(tmp / "file", "x", 0644));
  // Now the base itself is a file, so the failure comes before any row. rfind with position 0
  // tests for a prefix, leaving the system's reason open.
  st = EnsureServiceDirs(rows, tmp / "file", qor::testing::DiscardLogger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("criando diretorio base " + (tmp / "file") + ": ", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace qor::setup
