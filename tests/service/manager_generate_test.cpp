/*
 * Checks how the stack manager writes compose files, using real files under the fixture's
 * temporary directory. The output is compared with what a separately built generator renders from
 * the same configuration.
 */
#include "service/manager.hpp"

#include "manager_fixture.hpp"

namespace qor::service {
namespace {

using namespace qor::service::testing;

TEST(StackManager, GenerateComposeFilesWritesRenderedFilesWithTheirModes) {
  Fixture f;
  auto m = f.Make();
  ASSERT_TRUE(m.GenerateComposeFiles(Rows({"manager", "worker"})));
  auto gen = compose::NewGenerator(f.cfg);
  ASSERT_TRUE(gen);
  EXPECT_EQ(base::ReadFile(f.File("manager")).value(), gen->GenerateStack("manager").value());
  EXPECT_EQ(base::ReadFile(f.File("worker")).value(), gen->GenerateStack("worker").value());
  EXPECT_FALSE(base::PathExists(f.File("s3")));
  EXPECT_EQ(ModeOf(f.File("manager")), 0640u);
  EXPECT_EQ(ModeOf(f.etc), 0755u);

  // Rewritten in place: an existing file keeps the mode it had; the tag reaches it.
  ::chmod(f.File("worker").c_str(), 0600);
  // The manager already exists at this point, so the new tag reaches the file only if the manager
  // sees later changes to f.cfg instead of a snapshot.
  f.cfg.Platform.ImageTag = "2.0";
  ASSERT_TRUE(m.GenerateComposeFiles(Rows({"worker"})));
  EXPECT_EQ(ModeOf(f.File("worker")), 0600u);
  EXPECT_NE(base::ReadFile(f.File("worker")).value().find(":2.0"), std::string::npos);
  EXPECT_TRUE(f.runner.calls.empty());
}

TEST(StackManager, GenerateComposeFilesStopsAtFirstWriteFailure) {
  Fixture f;
  auto m = f.Make();
  ASSERT_TRUE(base::MkdirAll(f.dir.path(), 0755));
  // A regular file at the directory's path makes creating the directory fail.
  ASSERT_TRUE(base::WriteFile(f.etc, "a file where the directory should be", 0644));
  auto st = m.GenerateComposeFiles(Rows({"database", "s3"}));
  ASSERT_FALSE(st);
  // rfind with position 0 is a starts-with test, leaving the system's own error text open. Naming
  // database, the first row, shows that the failure was reported before s3.
  EXPECT_EQ(st.error().message().rfind("escrevendo " + f.File("database") + ": criando diretorio " + f.etc + ": ", 0),
            0u)
      << st.error().message();
}

}  // namespace
}  // namespace qor::service
