/*
 * Runs the file helpers against real files, links and pipes, mostly inside a temporary directory
 * made anew for each test. The checks look at content, mode and the full directory listing
 * together, so a helper that gets the bytes right but leaves a stray file still fails.
 * Process-wide state such as the umask or the SIGPIPE action is changed only for a stretch and
 * then put back, since later tests share the process.
 */
#include "base/files.hpp"
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "fakes/fakes.hpp"

namespace qor::base {
namespace {

using qor::testing::ModeOf;
using qor::testing::TempDir;

// Sets the umask for one scope.
struct Umask {
  // umask() sets the new mask and returns the previous one, so a single call both applies and
  // saves.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

std::vector<std::string> Names(const std::string& dir) { return ListDir(dir).value(); }

// A plain open would lose bits here: mode 0755 under umask 077 would come out as 0700. All nine
// pairs must give the mode unchanged.
TEST(WriteFile, NewFileGetsExactlyItsModeWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
      SCOPED_TRACE(::testing::Message() << std::oct << "umask " << mask << " mode " << mode);
      TempDir d;
      // Declared after the directory, so the directory is created under the normal mask and the
      // mask is restored before the directory goes away.
      Umask u(mask);
      ASSERT_TRUE(WriteFile(d / "f", "text", mode));
      EXPECT_EQ(ModeOf(d / "f"), mode);
      EXPECT_EQ(ReadFile(d / "f").value(), "text");
      // Nothing but the file itself is left in the directory.
      EXPECT_EQ(Names(d.path()), std::vector<std::string>{"f"});
    }
  }
}

TEST(WriteFile, ReplacesWholeAndKeepsModeAndOwnerOfAnExistingFile) {
  TempDir d;
  const std::string f = d / "f";
  // Far longer than the text that replaces it, so a write that failed to drop the old tail would
  // show.
  ASSERT_TRUE(WriteFile(f, std::string(100000, 'x'), 0600));
  // 0604 is neither the mode the file was created with nor the 0644 asked for below, so finding it
  // afterwards means it was carried over.
  ASSERT_EQ(::chmod(f.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(f.c_str(), 1234, 4321), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);

  ASSERT_TRUE(WriteFile(f, "short", 0644));
  EXPECT_EQ(ReadFile(f).value(), "short");
  EXPECT_EQ(ModeOf(f), 0604u);
  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  // A new inode: readers holding the old file never see a half-written one.
  EXPECT_NE(after.st_ino, before.st_ino);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 4321u);
  }
  EXPECT_EQ(Names(d.path()), std::vector<std::string>{"f"});
}

// A link at the name (planted or dangling) is replaced by the new file: the
// file it named keeps its content and mode. Only an explicit follow_link
// writes through it.
TEST(WriteFile, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
  TempDir d;
  ASSERT_TRUE(MkdirAll(d / "real", 0755));
  ASSERT_TRUE(WriteFile(d / "real/f", "old", 0640));
  // The second target does not exist. Writing through that link would create real/missing, which
  // the last check of the loop rules out.
  for (const char* target : {"real/f", "real/missing"}) {
    ::unlink((d / "link").c_str());
    ASSERT_EQ(::symlink(target, (d / "link").c_str()), 0);
    ASSERT_TRUE(WriteFile(d / "link", "new", 0600)) << target;
    struct stat lst {};
    ASSERT_EQ(::lstat((d / "link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode)) << target;
    // The mask drops the file type bits. The result is the 0600 asked for and not the 0640 of
    // real/f, so a link's target does not count as the existing file whose mode is kept.
    EXPECT_EQ(lst.st_mode & 07777, 0600u) << target;
    EXPECT_EQ(ReadFile(d / "link").value(), "new");
    EXPECT_EQ(ReadFile(d / "real/f").value(), "old");
    EXPECT_EQ(ModeOf(d / "real/f"), 0640u);
    EXPECT_FALSE(PathExists(d / "real/missing"));
  }

  ::unlink((d / "link").c_str());
  ASSERT_EQ(::symlink("real/f", (d / "link").c_str()), 0);
  // The same link with follow_link set: the link survives, and real/f takes the new text but keeps
  // its 0640.
  auto followed = AtomicFile::Create(d / "link", 0600, {.follow_link = true});
  ASSERT_TRUE(followed);
  ASSERT_TRUE(followed->Write("through"));
  ASSERT_TRUE(followed->Commit());
  struct stat lst {};
  ASSERT_EQ(::lstat((d / "link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(ReadFile(d / "real/f").value(), "through");
  EXPECT_EQ(ModeOf(d / "real/f"), 0640u);
}

TEST(WriteFile, RefusesWhatIsNotARegularFileAndLeavesNoTrace) {
  TempDir d;
  ASSERT_TRUE(MkdirAll(d / "dir", 0755));
  // Links are normally replaced, but this one leads to a device, and the write is refused with the
  // resolved path in the message.
  ASSERT_EQ(::symlink("/dev/null", (d / "masked").c_str()), 0);
  struct Case {
    std::string path, error;
  };
  for (const auto& c : std::vector<Case>{
           {d / "dir", "open " + d / "dir" + ": is a directory"},
           {d / "masked", "/dev/null nao e um arquivo regular"},
           {d / "missing/f", "open " + d / "missing/f" + ": no such file or directory"},
       }) {
    auto st = WriteFile(c.path, "data", 0644);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Had the write replaced the device, /dev/null would now be a regular file for the whole
  // machine.
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode));
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"dir", "masked"}));
  // The refused write to the directory must not have left its temporary file inside it either.
  EXPECT_TRUE(Names(d / "dir").empty());
}

TEST(CopyFile, StreamsBytesWithTheSourceModeAndExclusivity) {
  TempDir d;
  std::string big;
  // The shift binds before the comparison, so this grows to just over 3 MiB. Counting numbers make
  // a lost, repeated or swapped chunk visible, which a single repeated letter would hide.
  for (int i = 0; big.size() < 3u << 20; ++i) big += std::to_string(i) + '\n';  // more than one chunk
  ASSERT_TRUE(WriteFile(d / "src", big, 0750));
  // The source's mode exactly, whatever the creation mask.
  Umask u(077);

  ASSERT_TRUE(CopyFile(d / "src", d / "plain"));
  EXPECT_EQ(ReadFile(d / "plain").value(), big);
  EXPECT_EQ(ModeOf(d / "plain"), 0750u);

  ASSERT_TRUE(CopyFile(d / "src", d / "same", {.exclusive = true}));
  EXPECT_EQ(ReadFile(d / "same").value(), big);
  EXPECT_EQ(ModeOf(d / "same"), 0750u);

  // Replacing keeps the existing file's mode; exclusive refuses it.
  ASSERT_TRUE(WriteFile(d / "small", "tiny", 0600));
  // 0640 differs from the 0600 of small, so the check below can tell the kept mode from the
  // source's.
  ASSERT_EQ(::chmod((d / "plain").c_str(), 0640), 0);
  ASSERT_TRUE(CopyFile(d / "small", d / "plain"));
  EXPECT_EQ(ReadFile(d / "plain").value(), "tiny");
  EXPECT_EQ(ModeOf(d / "plain"), 0640u);
  auto st = CopyFile(d / "small", d / "same", {.exclusive = true});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(FileExists())) << st.error().message();
  EXPECT_EQ(ReadFile(d / "same").value(), big);

  // A link at the destination is never written through: exclusive refuses
  // it, a plain copy replaces the link itself; what it pointed to stays.
  ASSERT_EQ(::symlink((d / "small").c_str(), (d / "link").c_str()), 0);
  EXPECT_FALSE(CopyFile(d / "src", d / "link", {.exclusive = true}));
  EXPECT_EQ(ReadFile(d / "small").value(), "tiny");
  ASSERT_TRUE(CopyFile(d / "src", d / "link"));
  EXPECT_EQ(ReadFile(d / "small").value(), "tiny");
  struct stat link {};
  ASSERT_EQ(::lstat((d / "link").c_str(), &link), 0);
  EXPECT_TRUE(S_ISREG(link.st_mode));
  EXPECT_EQ(ReadFile(d / "link").value(), big);
  // No temporary file is left beside the copies.
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"link", "plain", "same", "small", "src"}));

  // A missing source is reported before anything appears at the destination.
  auto missing = CopyFile(d / "nope", d / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + d / "nope" + ": no such file or directory");
  EXPECT_FALSE(PathExists(d / "x"));
}

TEST(WalkTree, VisitsDepthFirstInBytewiseOrderWithoutFollowingLinks) {
  TempDir d;
  const std::string root = d / "root";
  // Names chosen for the order: capital B sorts before a, and "a" stands beside "a.txt".
  for (const char* dir : {"root/b", "root/a/z", "root/B", "outside"}) ASSERT_TRUE(MkdirAll(d / dir, 0755));
  for (const char* f : {"root/a/z/f", "root/b/1", "root/a.txt", "outside/secret"}) {
    ASSERT_TRUE(WriteFile(d / f, "x", 0644));
  }
  ASSERT_EQ(::symlink((d / "outside").c_str(), (root + "/link").c_str()), 0);

  std::vector<std::string> seen;
  ASSERT_TRUE(WalkTree(root, [&](const WalkEntry& e) -> Status {
    EXPECT_EQ(e.path, e.rel.empty() ? root : root + "/" + e.rel);
    seen.push_back(e.rel + (S_ISDIR(e.st.st_mode) ? "/" : S_ISLNK(e.st.st_mode) ? "@" : ""));
    return {};
  }));
  // The root comes first with an empty rel. Names are compared within one directory, so "a" and
  // everything below it precede "a.txt", although '.' sorts before '/' in whole paths. The link is
  // listed as itself and outside/secret never appears.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "B/", "a/", "a/z/", "a/z/f", "a.txt", "b/", "b/1", "link@"}));

  // The visitor's error ends the walk and is its result.
  int visits = 0;
  auto st = WalkTree(root, [&](const WalkEntry& e) -> Status {
    ++visits;
    if (e.rel == "a") return Fail(Error("stop"));
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  // The root, B and a: the walk stops there without entering a or going on to its siblings.
  EXPECT_EQ(visits, 3);

  auto missing = WalkTree(d / "none", [](const WalkEntry&) -> Status { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + d / "none" + ": no such file or directory");
  auto notDir = ListDir(d / "root/a.txt");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "open " + d / "root/a.txt" + ": not a directory");
}

// The system call can read the mask only by setting it, so a reader has to put it back. The second
// call would catch one that did not.
TEST(CurrentUmask, ReadsWithoutChangingIt) {
  for (mode_t m : {mode_t{0}, mode_t{027}, mode_t{077}}) {
    Umask u(m);
    EXPECT_EQ(CurrentUmask(), m);
    EXPECT_EQ(CurrentUmask(), m);
  }
}

TEST(Fd, WriteAllDeliversEverythingAndReportsAClosedReader) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  // More than a pipe holds: the writer blocks until the reader drains it.
  const std::string data(1 << 20, 'q');
  std::string got;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops its copy of the read end; otherwise it would count as a reader itself and
    // never see the pipe break if the parent went away.
    r.reset();
    ::_exit(WriteAll(w.get(), data, "pipe") ? 0 : 1);
  }
  // The parent must close its write end before reading. While it stays open, read never reports
  // end of file and the loop below would hang.
  w.reset();
  char buf[65536];
  for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  int status = 0;
  // Waiting comes after draining, since the child cannot exit while its data is stuck in a full
  // pipe.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, data);

  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r2(p[0]), w2(p[1]);
  r2.reset();
  struct sigaction ign {
  }, old{};
  // Writing to a pipe without readers raises SIGPIPE, which ends the process by default. Ignored,
  // it turns into the EPIPE error the test wants to see.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto st = WriteAll(w2.get(), "x", "pipe");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write pipe: broken pipe");

  // Moving hands the descriptor over; only the last owner closes it.
  UniqueFd moved(std::move(w2));
  EXPECT_FALSE(w2.valid());
  EXPECT_TRUE(moved.valid());
  // The number is saved before Close, so that fcntl can confirm that the kernel has really
  // released the descriptor.
  const int raw = moved.get();
  EXPECT_TRUE(moved.Close("pipe"));
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace qor::base
