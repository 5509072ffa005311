// The one atomic file writer: the old file stays whole until Commit, a
// discarded or failed write leaves nothing behind, and the mode and owner
// are those of the file replaced or the ones asked for.

#include "base/atomic_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

using qor::testing::ModeOf;
using qor::testing::TempDir;

// Each test compares the whole listing with an expected vector, so a leftover temporary file of
// any name shows up as an extra entry.
std::vector<std::string> Names(const std::string& dir) { return ListDir(dir).value(); }

// Writes larger than `bytes` fail with EFBIG for one scope (the signal that
// would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit drops, so there is no moment when a large write could
  // still end the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    // Only the soft limit moves. The hard limit is carried over from old_, because an unprivileged
    // process that lowered it could not raise it again in the destructor.
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // Undoes the constructor in reverse: the old limit is back before the signal gets its former
  // handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(AtomicFile, ModeAndOwnerOfTheFileReplacedOrTheOnesAsked) {
  // Giving a file to another user needs root. Without it the chown is skipped and the kept owner
  // is simply the user running the test.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool existing;
    bool keep_existing;
    mode_t want_mode;
    bool want_old_owner;
  };
  // 0604 on disk and 0640 asked for differ, so the final mode tells which of the two won. In the
  // last case under root the old owner 1234 must give way to the writer's own uid.
  for (const Case& c : {
           Case{"new file, mode asked", false, true, 0640, false},
           Case{"existing file keeps mode and owner", true, true, 0604, true},
           Case{"existing file takes the mode asked", true, false, 0640, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string f = d / "f";
    if (c.existing) {
      ASSERT_TRUE(WriteFile(f, "old", 0604));
      // Sets the starting mode directly, so the case does not lean on how WriteFile treats modes.
      ASSERT_EQ(::chmod(f.c_str(), 0604), 0);
      if (root) {
        ASSERT_EQ(::chown(f.c_str(), 1234, 4321), 0);
      }
    }
    auto a = AtomicFile::Create(f, 0640, {.keep_existing = c.keep_existing});
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(a->Write("new"));
    // Until Commit the old file (or none) is what readers see.
    if (c.existing) {
      EXPECT_EQ(ReadFile(f).value(), "old");
    } else {
      EXPECT_FALSE(PathExists(f));
    }
    ASSERT_TRUE(a->Commit());
    EXPECT_EQ(ReadFile(f).value(), "new");
    EXPECT_EQ(ModeOf(f), c.want_mode);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    if (root && c.want_old_owner) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 4321u);
    } else {
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_EQ(Names(d.path()), std::vector<std::string>{"f"});
  }
}

// Each block ends the writer's life in another way: an explicit Discard, plain destruction, and
// destruction after a move. The listing at the end covers all three, so it must stay outside the
// blocks.
TEST(AtomicFile, DiscardedOrAbandonedLeavesTheOldFileAndNothingElse) {
  TempDir d;
  const std::string f = d / "f";
  ASSERT_TRUE(WriteFile(f, "old", 0600));
  {
    auto a = AtomicFile::Create(f, 0600);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Write("half of the new"));
    EXPECT_EQ(Names(d.path()).size(), 2u) << "the temporary file sits next to the target";
    a->Discard();
    EXPECT_FALSE(a->Commit()) << "nothing left to commit after a discard";
  }
  {
    auto a = AtomicFile::Create(f, 0600);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Write("half of the new"));
    // Leaves scope without Commit, as on an early error return.
  }
  {
    // Moved from: only the new owner removes the file.
    auto a = AtomicFile::Create(d / "g", 0600);
    ASSERT_TRUE(a);
    // Both objects die at the closing brace, b first and then the emptied one inside a. Neither
    // may leave a temporary file or create "g".
    AtomicFile b = std::move(*a);
    ASSERT_TRUE(b.Write("moved"));
  }
  EXPECT_EQ(ReadFile(f).value(), "old");
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"f"});
}

// The old file is 64 KiB and is written before the limit applies. The new 128 KiB then run into
// the 16 KiB limit, so the write fails partway through.
TEST(AtomicFile, FailedWriteLeavesTheOldFileIntact) {
  TempDir d;
  const std::string f = d / "f";
  const std::string old(64 * 1024, 'o');
  ASSERT_TRUE(WriteFile(f, old, 0644));
  auto a = AtomicFile::Create(f, 0600);
  ASSERT_TRUE(a);
  Status st;
  {
    // The inner scope confines the limit to this one write; the assertions and later tests run
    // with the normal one.
    FileSizeLimit limit(16 * 1024);
    st = a->Write(std::string(128 * 1024, 'n'));
  }
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("file too large"), std::string::npos) << st.error().message();
  a->Discard();
  EXPECT_EQ(ReadFile(f).value(), old);
  EXPECT_EQ(ModeOf(f), 0644u);
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"f"});
}

// The clash is reported by Commit, not by Create or Write, which both succeed although the name is
// taken.
TEST(AtomicFile, NoReplaceRefusesATakenNameAndKeepsIt) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "taken", "first", 0600));
  auto a = AtomicFile::Create(d / "taken", 0600, {.keep_existing = false, .no_replace = true});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Write("second"));
  auto st = a->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(FileExists())) << st.error().message();
  EXPECT_EQ(ReadFile(d / "taken").value(), "first");
  // There was no Discard and the writer is still alive, so the failed Commit must have removed the
  // temporary file itself.
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, ALinkIsFollowedOrReplacedAsAsked) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "real", "old", 0640));
  ASSERT_EQ(::symlink("real", (d / "followed").c_str()), 0);
  ASSERT_EQ(::symlink("real", (d / "replaced").c_str()), 0);
  // Both links name the same file and the order matters: "followed" writes into real first, so
  // real still holding "via followed" at the end proves that the second round left it alone.
  for (auto [name, follow] : {std::pair{"followed", true}, std::pair{"replaced", false}}) {
    auto a = AtomicFile::Create(d / name, 0600, {.follow_link = follow});
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Write(std::string("via ") + name));
    ASSERT_TRUE(a->Commit());
  }
  struct stat lst {};
  ASSERT_EQ(::lstat((d / "followed").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  ASSERT_EQ(::lstat((d / "replaced").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(ReadFile(d / "real").value(), "via followed");
  // The mode asked for was 0600; writing through the link keeps the 0640 of the file behind it.
  EXPECT_EQ(ModeOf(d / "real"), 0640u);
  EXPECT_EQ(ReadFile(d / "replaced").value(), "via replaced");
}

}  // namespace
}  // namespace qor::base
