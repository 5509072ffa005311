// The image references of Compose files and the image archive: written from
// a tar as `docker save` makes it (built by GNU tar here), read back by GNU
// tar, and refused when a member is altered, missing, added or unsafe.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/fakes.hpp"
#include "images/archive.hpp"
#include "images/images.hpp"

namespace qor::images {
namespace {

using qor::testing::TempDir;

// Exercises the image code from Compose text to archive bytes: references are pulled out of YAML
// and split, canned answers stand for the engine, and archives are written, read back, damaged or
// built by hand. The ImageArchive fixture has tar pack a small tree as saved.tar and feeds it
// through an open descriptor to WriteImageArchive; OpenImageArchive then verifies the result.
// CraftedArchive goes round the writer and pairs a manifest with members stored by tar itself, so
// a refusal there comes from the reader. Refusals are recognised by a fragment of their message
// through this helper, for which an empty fragment matches any text.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ImagesOfCompose, ListsEachServiceImageOnceInOrder) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> want;
  };
  // Services a and c share postgres:15, so it is wanted once, at the place of its first use. A
  // service without an image is skipped, and a file with no services gives an empty list, not an
  // error.
  const std::vector<Case> cases = {
      {"services",
       "services:\n  a:\n    image: postgres:15\n  b:\n    image: reg:5000/q/api:1.2\n  c:\n    image: postgres:15\n",
       {"postgres:15", "reg:5000/q/api:1.2"}},
      {"a service without image", "services:\n  a:\n    build: .\n  b:\n    image: redis:7.0\n", {"redis:7.0"}},
      {"no services", "volumes:\n  x:\n", {}},
  };
  for (const auto& c : cases) {
    auto got = ImagesOfCompose(c.yaml);
    // ASSERT leaves the test here on an error, so *got is not read from a result that holds no
    // value.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The bracket is left open, so the YAML cannot be parsed; that has to be an error, distinct from
  // the empty list of a file without services.
  EXPECT_FALSE(ImagesOfCompose("services: [unclosed").has_value());
}

TEST(ImagesForStacks, RendersTheConfiguredTagForEachStack) {
  auto cfg = config::NewDefault();
  // Set here so that a reference ending in 9.9.1 shows the tag came from this configuration.
  cfg.Platform.ImageTag = "9.9.1";
  auto got = ImagesForStacks(cfg, {"worker", "alert-report"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Compares the end of each reference, which leaves the registry in front of it free to change
  // without breaking the test.
  auto ends = [&](const std::string& suffix) {
    for (const auto& r : *got) {
      if (r.ends_with(suffix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(ends("/qorvane/worker-agent:9.9.1")) << base::Join(*got, " ");
  EXPECT_TRUE(ends("/qorvane/alert-report:9.9.1")) << base::Join(*got, " ");
  // The configured tag is for the platform's own images; postgres keeps the tag its stack gives
  // it.
  EXPECT_TRUE(ends("postgres:15")) << base::Join(*got, " ");
  EXPECT_FALSE(ends("/qorvane/manager-api:9.9.1")) << "only the stacks named";
}

TEST(SplitReference, SeparatesRepositoryAndTag) {
  struct Case {
    const char* ref;
    const char* repo;
    const char* tag;
  };
  for (const Case& c : std::vector<Case>{{"postgres:15", "postgres", "15"},
                                         {"minio/minio", "minio/minio", "latest"},
                                         {"127.0.0.1:5000/qorvane/api:2.0", "127.0.0.1:5000/qorvane/api", "2.0"},
                                         {"127.0.0.1:5000/qorvane/api", "127.0.0.1:5000/qorvane/api", "latest"},
                                         {"api@sha256:abcd", "api", "sha256:abcd"}}) {
    auto [repo, tag] = SplitReference(c.ref);
    EXPECT_EQ(repo, c.repo) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
  }
}

TEST(InspectImage, OnlyAnEnginesAnswerCountsAsPresent) {
  testing::FakeRunner runner;
  // The answer is registered for the full argument vector, so the query has to keep this form. The
  // "--" ends docker's options, and a reference that begins with a dash is still read as a
  // reference.
  runner.On({"docker", "image", "inspect", "--format", "{{json .}}", "--", "a:1"},
            base::ProcessOutput{0, R"({"Id":"sha256:aa","RepoDigests":["a@sha256:dd"],"Size":42})", "", {}});
  runner.On({"docker", "image", "inspect", "--format", "{{json .}}", "--", "b:1"},
            base::ProcessOutput{1, "", "Error: No such image: b:1", Error("exit status 1")});
  // A stand-in that says nothing is not an engine holding the image.
  runner.On({"docker", "image", "inspect", "--format", "{{json .}}", "--", "c:1"}, base::ProcessOutput{0, "", "", {}});
  auto a = InspectImage(runner, "a:1");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->id, "sha256:aa");
  EXPECT_EQ(a->digests, std::vector<std::string>{"a@sha256:dd"});
  EXPECT_EQ(a->size, 42u);
  // b:1 is missing because the command failed, c:1 because it succeeded with no output; an exit
  // status of 0 alone is not enough. The missing ones come back in the order asked.
  EXPECT_EQ(MissingImages(runner, {"a:1", "b:1", "c:1"}), (std::vector<std::string>{"b:1", "c:1"}));
}

// A tar shaped as `docker save` writes it: directories, files and a link.
class ImageArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = dir_.path() + "/src";
    base::MkdirAll(src + "/abc", 0755);
    // 200003 bytes: a long run of one letter that the damage cases can find in the archive, and a
    // length that is no multiple of tar's 512-byte block, so the member is followed by padding.
    base::WriteFile(src + "/abc/layer.tar", std::string(200000, 'x') + "end", 0644);
    base::WriteFile(src + "/manifest.json", "[{\"Config\":\"cfg.json\"}]", 0644);
    base::WriteFile(src + "/cfg.json", "{}", 0644);
    base::MkdirAll(src + "/def", 0755);
    // From def, one step up reaches the root of the archive, so this link stays inside it and has
    // to be accepted.
    ASSERT_EQ(::symlink("../abc/layer.tar", (src + "/def/layer.tar").c_str()), 0);
    // Tar descends into abc and def, so these four names store six members: two files, two
    // directories, the layer and the link.
    auto r = tar({"-C", src, "-cf", saved(), "manifest.json", "cfg.json", "abc", "def"});
    ASSERT_TRUE(r.ok()) << r.err;
    // The members are not filled in here: the writer lists them from the tar it reads, as the
    // count after reading back shows.
    manifest_.image_tag = "1.0";
    manifest_.stacks = {"worker"};
    manifest_.images = {
        {"reg/q/worker-agent:1.0", "reg/q/worker-agent", "1.0", "sha256:11", {"reg/q/worker-agent@sha256:22"}}};
  }

  // Runs the real tar and returns its status and output unchecked; the caller decides whether a
  // failure matters.
  static base::ProcessOutput tar(std::vector<std::string> args) {
    args.insert(args.begin(), "tar");
    return base::RealProcessRunner().Run(base::Command::Collect(args));
  }
  std::string saved() const { return dir_.path() + "/saved.tar"; }
  std::string out() const { return dir_.path() + "/images.tar"; }

  // The archive of `saved()` at `path`, read from an open descriptor as
  // `images save` reads docker's output.
  Status write(const std::string& path, const ArchiveProgress& progress = {}) {
    // Opened anew for each call, so the writer starts at the first byte of saved.tar, and closed
    // again on return.
    base::UniqueFd fd(::open(saved().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(Error("open saved.tar"));
    return WriteImageArchive(fd.get(), manifest_, path, progress);
  }
  Status write() { return write(out()); }
  // Opening is itself the verification. The manifest is moved out and the opened archive ends with
  // this call, so a test that reads on through the verified descriptor calls OpenImageArchive
  // directly.
  static Result<ArchiveManifest> verify(const std::string& path) {
    auto a = OpenImageArchive(path);
    if (!a) return Fail(a.error());
    return std::move(a->manifest);
  }

  // Tests list this directory to find leftovers, so a file added by the fixture changes what they
  // expect to see.
  TempDir dir_;
  ArchiveManifest manifest_;
};

TEST_F(ImageArchive, WrittenWithTheManifestFirstAndReadBackWhole) {
  // Each report overwrites the one before, so after the write the pair holds the final report,
  // where the bytes done must equal the total.
  uint64_t last = 0, total = 0;
  ASSERT_TRUE(write(out(), [&](uint64_t d, uint64_t t) { last = d, total = t; }));
  EXPECT_EQ(last, total);
  // Nothing but the archive is left beside it, with the mode it is made with.
  EXPECT_EQ(base::ListDir(dir_.path()).value(), (std::vector<std::string>{"images.tar", "saved.tar", "src"}));
  struct stat st {};
  // lstat does not follow links, so a symlink at the final name would fail the regular file check.
  ASSERT_EQ(::lstat(out().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto listed = tar({"-tvf", out()});
  ASSERT_TRUE(listed.ok()) << listed.err;
  auto lines = base::Split(base::TrimSpace(listed.out), '\n');
  // The six members of saved.tar plus the manifest the writer puts in front.
  ASSERT_EQ(lines.size(), 7u) << listed.out;
  // The leading space ties the match to the whole name in tar's listing; a member such as
  // abc/qor-images.json would not pass.
  EXPECT_TRUE(lines[0].ends_with(" qor-images.json")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "def/layer.tar -> ../abc/layer.tar")) << listed.out;
  // GNU tar unpacks the members as they were.
  const std::string x = dir_.path() + "/x";
  base::MkdirAll(x, 0755);
  ASSERT_TRUE(tar({"-C", x, "-xf", out()}).ok());
  EXPECT_EQ(base::ReadFile(x + "/abc/layer.tar").value(), std::string(200000, 'x') + "end");

  auto back = verify(out());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->images, manifest_.images);
  EXPECT_EQ(back->image_tag, "1.0");
  // Six, not seven: the manifest does not list itself.
  ASSERT_EQ(back->members.size(), 6u);
  // Starts false, so the test also fails when the link is missing from the list, not just when its
  // type or target is wrong.
  bool link = false;
  for (const auto& m : back->members) {
    if (m.name == "abc/layer.tar") {
      EXPECT_EQ(m.size, 200003u);
      // A SHA-256 digest is 32 bytes, written as 64 hex digits.
      EXPECT_EQ(m.sha256.size(), 64u);
    }
    if (m.name == "def/layer.tar") link = m.type == "symlink" && m.target == "../abc/layer.tar";
  }
  EXPECT_TRUE(link);
  // The manifest is plain JSON an operator can read with tar -xO.
  auto text = tar({"-xOf", out(), "qor-images.json"});
  EXPECT_TRUE(Has(text.out, "\"reference\": \"reg/q/worker-agent:1.0\"")) << text.out;
}

TEST_F(ImageArchive, AnExistingFileIsNeverReplaced) {
  base::WriteFile(out(), "mine", 0644);
  auto st = write();
  ASSERT_FALSE(st.has_value());
  // The message has to give the existing file as the reason, and its content has to survive: an
  // open that truncates before the check would have emptied it.
  EXPECT_TRUE(Has(st.error().message(), "ja existe"));
  EXPECT_EQ(base::ReadFile(out()).value(), "mine");
}

// Links planted at the names the writer could use: the archive never goes
// through one into the file it points to, and a link at the final name is a
// file there like any other.
TEST_F(ImageArchive, PlantedLinksAreNeverWrittenThrough) {
  const std::string victim = dir_.path() + "/victim";
  struct Case {
    const char* name;
    std::string link;  // where the link is planted
    bool victim_exists;
    bool written;
  };
  // The first link sits at a name the writer has no need of, so the write succeeds beside it. The
  // dangling link is the subtle case: a check that follows links finds nothing there, and a plain
  // creating open would then make the victim file.
  const std::vector<Case> cases = {
      {"at the old temporary name", out() + ".tmp", true, true},
      {"at the final name, to a file", out(), true, false},
      {"at the final name, to nothing", out(), false, false},
  };
  // The cases share one directory, so the three names are cleared first. unlink removes a link and
  // not its target, and a name that is absent on the first pass does no harm.
  for (const auto& c : cases) {
    ::unlink(out().c_str());
    ::unlink((out() + ".tmp").c_str());
    ::unlink(victim.c_str());
    if (c.victim_exists) {
      ASSERT_TRUE(base::WriteFile(victim, "mine", 0644)) << c.name;
    }
    ASSERT_EQ(::symlink(victim.c_str(), c.link.c_str()), 0) << c.name;
    auto st = write();
    ASSERT_EQ(st.has_value(), c.written) << c.name << ": " << (st ? "" : st.error().message());
    if (!c.written) {
      EXPECT_TRUE(Has(st.error().message(), "ja existe")) << c.name << ": " << st.error().message();
    }
    // The file the link names is as it was; the link stays a link.
    if (c.victim_exists) {
      EXPECT_EQ(base::ReadFile(victim).value(), "mine") << c.name;
      struct stat vs {};
      ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
      // The victim is made 0644 and an archive gets 0640, so a mode set through the link would
      // show here even with the content untouched.
      EXPECT_EQ(vs.st_mode & 07777, 0644u) << c.name;
    } else {
      // The link pointed at nothing; a file at that name now would have been created through it.
      EXPECT_FALSE(base::PathExists(victim)) << c.name;
    }
    struct stat ls {};
    // Asks about the link itself, to show it was not replaced by a file.
    ASSERT_EQ(::lstat(c.link.c_str(), &ls), 0) << c.name;
    EXPECT_TRUE(S_ISLNK(ls.st_mode)) << c.name;
    if (c.written) {
      ASSERT_EQ(::lstat(out().c_str(), &ls), 0) << c.name;
      EXPECT_TRUE(S_ISREG(ls.st_mode)) << c.name;
      EXPECT_TRUE(verify(out()).has_value()) << c.name;
    }
    // No temporary file is left behind either way.
    const auto names = base::ListDir(dir_.path()).value();
    // The planted images.tar.tmp does not contain "tmp-", so it is not mistaken for a leftover of
    // the writer.
    for (const auto& n : names) EXPECT_FALSE(Has(n, "tmp-")) << c.name << ": " << n;
  }
}

// The archive is verified through one open file, and that file is what is
// read afterwards: another archive renamed over the path is not, and a write
// into the verified file itself shows.
TEST_F(ImageArchive, TheVerifiedFileIsTheOneReadAfterwards) {
  ASSERT_TRUE(write());
  const std::string good = base::ReadFile(out()).value();
  // A second name for the file, to write into it later.
  ASSERT_EQ(::link(out().c_str(), (dir_.path() + "/kept").c_str()), 0);
  auto a = OpenImageArchive(out());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(base::WriteFile(dir_.path() + "/other", "not what was verified", 0644));
  // The path now names the other file, while the verified one lives on through the open descriptor
  // and the name kept. Its link count drops from two to one, which must not count as a change.
  ASSERT_EQ(::rename((dir_.path() + "/other").c_str(), out().c_str()), 0);

  EXPECT_TRUE(a->StillAsVerified().has_value());
  std::string got;
  char buf[65536];
  // Reads from wherever the descriptor stands, so equality with the whole file also shows that
  // verification leaves it at the start.
  for (ssize_t n; (n = ::read(a->fd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  // Compared as a bool so that a failure prints two sizes and not 200 KB of content.
  EXPECT_TRUE(got == good) << "read " << got.size() << " bytes, verified " << good.size();

  // File times move in clock ticks of a few milliseconds; the pause gives the write below a
  // modification time of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Goes in through the second name, since out() no longer leads to the verified file.
  int w = ::open((dir_.path() + "/kept").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "x", 1), 1);
  ::close(w);
  auto changed = a->StillAsVerified();
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(Has(changed.error().message(), "foi alterado depois de verificado")) << changed.error().message();
}

TEST_F(ImageArchive, DamagedCopiesAreRefused) {
  ASSERT_TRUE(write());
  const std::string good = base::ReadFile(out()).value();
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    const char* why;
  };
  // `why` is a fragment of the expected message. The last case passes saved.tar itself, a sound
  // tar whose first member is manifest.json and not qor-images.json.
  const std::vector<Case> cases = {
      {"a byte of a layer changed",
       [&](const std::string& p) {
         std::string t = good;
         // A run of 1000 letters occurs in the layer alone, and 500 further on is still inside it.
         // One byte changes while size and headers stay as they were, so the digest has to catch
         // it.
         t[t.find(std::string(1000, 'x')) + 500] = 'y';
         base::WriteFile(p, t, 0644);
       },
       "SHA-256"},
      {"cut short",
       [&](const std::string& p) {
         // Keeps 1000 of the layer's 200003 bytes. Its reason is empty above, so the refusal is
         // required but not its wording.
         base::WriteFile(p, good.substr(0, good.find(std::string(1000, 'x')) + 1000), 0644);
       },
       ""},
      {"a member added",
       [&](const std::string& p) {
         base::WriteFile(p, good, 0644);
         base::WriteFile(dir_.path() + "/extra", "x", 0644);
         // -r puts the new member after the existing ones, which still match the manifest; the
         // extra name is the sole difference.
         ASSERT_TRUE(tar({"-C", dir_.path(), "-rf", p, "extra"}).ok());
       },
       "nao consta do manifesto"},
      {"not an image archive", [&](const std::string& p) { base::CopyFile(saved(), p); }, "primeiro membro"},
  };
  for (const auto& c : cases) {
    const std::string p = dir_.path() + "/damaged.tar";
    ::unlink(p.c_str());
    c.damage(p);
    auto got = verify(p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Has(got.error().message(), c.why)) << c.name << ": " << got.error().message();
  }
}

// Archives made to harm, each with a manifest that lists every member just
// as it is stored (made by GNU tar here): each is refused for what it holds.
class CraftedArchive : public ::testing::Test {
 protected:
  // Size and digest are computed from the content, so the entry agrees with what tar stores and
  // the refusal must come from the name or the kind of member.
  static ArchiveMember file(const std::string& name, const std::string& content) {
    base::Sha256 sha;
    sha.Update(content.data(), content.size());
    return {name, "file", content.size(), sha.HexDigest().value(), ""};
  }
  // A symlink has no data in a tar: its size is 0, its digest empty, and the target carries the
  // information.
  static ArchiveMember link(const std::string& name, const std::string& target) {
    return {name, "symlink", 0, "", target};
  }
  // The manifest listing `listed`, then GNU tar's members from `args`.
  std::string build(const std::vector<ArchiveMember>& listed, std::vector<std::string> args) {
    ArchiveManifest m;
    m.images = {{"reg/q/worker-agent:1.0", "reg/q/worker-agent", "1.0", "sha256:11", {}}};
    // Taken as given and not compared with `args`; the caller keeps the two in step.
    m.members = listed;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // path.
    EXPECT_TRUE(base::WriteFile(dir_ / "src/qor-images.json", ManifestJSON(m), 0644));
    const std::string out = dir_ / "crafted.tar";
    ::unlink(out.c_str());
    // Placed ahead of the caller's arguments so that the manifest is the first member, as the
    // reader requires. -C applies to the names after it, so those in `args` are relative to src.
    args.insert(args.begin(), {"tar", "-cf", out, "-C", dir_ / "src", "qor-images.json"});
    auto r = base::RealProcessRunner().Run(base::Command::Collect(args));
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
  }
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir_ / "src", 0755)); }
  std::string src(const std::string& rel) const { return dir_ / ("src/" + rel); }

  testing::TempDir dir_;
};

TEST_F(CraftedArchive, NamesAndLinksOutsideTheArchiveAreRefused) {
  ASSERT_TRUE(base::WriteFile(src("evil"), "hi\n", 0644));
  ASSERT_TRUE(base::MkdirAll(src("d"), 0755));
  // From d, the first step up reaches the root of the archive and the second leaves it. A symlink
  // needs no existing target, and the link is stored as a link, not followed.
  ASSERT_EQ(::symlink("../../etc/passwd", src("d/up").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/shadow", src("abs").c_str()), 0);
  // Tar stores the second name of one file as a hard link member without data, hence the empty
  // content listed for it.
  ASSERT_EQ(::link(src("evil").c_str(), src("hard").c_str()), 0);
  // Stores the file evil under another name, for example ../evil. -P keeps the leading slash or
  // '..' that GNU tar would otherwise strip. Commas delimit the expression because the names
  // contain slashes, and the anchors leave qor-images.json unchanged.
  auto renamed = [](const std::string& to) {
    return std::vector<std::string>{"-P", "--transform", "s,^evil$," + to + ",", "evil"};
  };
  struct Case {
    const char* name;
    std::vector<ArchiveMember> listed;
    std::vector<std::string> args;
    const char* why;
  };
  // abc/../../evil starts inside the archive and still ends above its root, so looking at the
  // start of a name is not enough. Directories are listed with the trailing slash tar gives them.
  const std::vector<Case> cases = {
      {"a name climbing out", {file("../evil", "hi\n")}, renamed("../evil"), "com '..' nao e aceito"},
      {"a name climbing out from inside",
       {file("abc/../../evil", "hi\n")},
       renamed("abc/../../evil"),
       "com '..' nao e aceito"},
      {"an absolute name", {file("/tmp/qor-evil", "hi\n")}, renamed("/tmp/qor-evil"), "absoluto"},
      {"a link climbing out",
       {{"d/", "dir", 0, "", ""}, link("d/up", "../../etc/passwd")},
       {"d"},
       "link aponta para fora do arquivo"},
      {"an absolute link", {link("abs", "/etc/shadow")}, {"abs"}, "link aponta para fora do arquivo"},
      {"a hard link", {file("evil", "hi\n"), file("hard", "")}, {"evil", "hard"}, "link fisico nao e aceito"},
  };
  for (const auto& c : cases) {
    const std::string path = build(c.listed, c.args);
    auto got = OpenImageArchive(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Has(got.error().message(), c.why)) << c.name << ": " << got.error().message();
  }
}

// Runs `fn` in a child process and gives its text back; nullopt when the
// child is still at it after `limit` (it is killed then).
std::optional<std::string> inChild(const std::function<std::string()>& fn, std::chrono::seconds limit) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no exit handlers and no destructors of objects
  // copied from the parent, such as the fixture's temporary directory.
  if (pid == 0) {
    ::close(p[0]);
    // The parent reads after the child has ended, so the text has to fit in the pipe's buffer; a
    // longer one could block the child in write until the limit.
    std::string text = fn().substr(0, 4000);
    (void)!::write(p[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(p[1]);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, so the loop can watch the clock between
  // polls.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(p[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text;
  char buf[4096];
  // The parent has closed its own write end, so read returns 0 once the text is drained instead of
  // waiting.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return text;
}

// A few KiB that declare a TiB of holes: refused from the header, not
// expanded and hashed, whatever the manifest says of it.
TEST_F(CraftedArchive, SparseMembersAreRefusedAtOnce) {
  const std::string big = src("big");
  base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  // Extends the file to 2^40 bytes, one TiB, without writing data, so it takes almost no disk
  // space.
  ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
  fd.reset();
  // The size listed equals the size declared in the tar, so a mismatch cannot be the reason for
  // the refusal.
  ArchiveMember listed{"big", "file", uint64_t{1} << 40, std::string(64, '0'), ""};
  // GNU tar marks a sparse member with its own header type in the gnu format and with extended
  // header records in posix; both have to be recognised.
  for (const char* format : {"gnu", "posix"}) {
    const std::string path = build({listed}, {"--sparse", std::string("--format=") + format, "big"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Shows that tar really stored the holes as holes; otherwise the case would test an ordinary
    // large member.
    ASSERT_LT(st.st_size, 64 * 1024) << format;
    const auto start = std::chrono::steady_clock::now();
    // Run in a child so that a reader which starts expanding the member is killed after 20 seconds
    // and does not hold up the suite.
    auto text = inChild(
        [&] {
          auto got = OpenImageArchive(path);
          return got ? std::string("accepted") : got.error().message();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(text.has_value()) << format << ": still reading the archive after 20 s";
    EXPECT_TRUE(Has(*text, "membro big: arquivo esparso nao e aceito")) << format << ": " << *text;
    // The 20 seconds only stop a hang; this tighter bound shows that the member's content was not
    // read through.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << format;
  }
}

}  // namespace
}  // namespace qor::images
