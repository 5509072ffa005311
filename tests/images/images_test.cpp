// The image references of Compose files and the image archive: written from
// a tar as `docker save` makes it (built by GNU tar here), read back by GNU
// tar, and refused when a member is altered, missing or added.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/fakes.hpp"
#include "images/archive.hpp"
#include "images/images.hpp"

namespace qor::images {
namespace {

using qor::testing::TempDir;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ImagesOfCompose, ListsEachServiceImageOnceInOrder) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"services",
       "services:\n  a:\n    image: postgres:15\n  b:\n    image: reg:5000/q/api:1.2\n  c:\n    image: postgres:15\n",
       {"postgres:15", "reg:5000/q/api:1.2"}},
      {"a service without image", "services:\n  a:\n    build: .\n  b:\n    image: redis:7.0\n", {"redis:7.0"}},
      {"no services", "volumes:\n  x:\n", {}},
  };
  for (const auto& c : cases) {
    auto got = ImagesOfCompose(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(ImagesOfCompose("services: [unclosed").has_value());
}

TEST(ImagesForStacks, RendersTheConfiguredTagForEachStack) {
  auto cfg = config::NewDefault();
  cfg.Platform.ImageTag = "9.9.1";
  auto got = ImagesForStacks(cfg, {"worker", "alert-report"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto ends = [&](const std::string& suffix) {
    for (const auto& r : *got) {
      if (r.ends_with(suffix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(ends("/qorvane/worker-agent:9.9.1")) << base::Join(*got, " ");
  EXPECT_TRUE(ends("/qorvane/alert-report:9.9.1")) << base::Join(*got, " ");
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
  EXPECT_EQ(MissingImages(runner, {"a:1", "b:1", "c:1"}), (std::vector<std::string>{"b:1", "c:1"}));
}

// A tar shaped as `docker save` writes it: directories, files and a link.
class ImageArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = dir_.path() + "/src";
    base::MkdirAll(src + "/abc", 0755);
    base::WriteFile(src + "/abc/layer.tar", std::string(200000, 'x') + "end", 0644);
    base::WriteFile(src + "/manifest.json", "[{\"Config\":\"cfg.json\"}]", 0644);
    base::WriteFile(src + "/cfg.json", "{}", 0644);
    base::MkdirAll(src + "/def", 0755);
    ASSERT_EQ(::symlink("../abc/layer.tar", (src + "/def/layer.tar").c_str()), 0);
    auto r = tar({"-C", src, "-cf", saved(), "manifest.json", "cfg.json", "abc", "def"});
    ASSERT_TRUE(r.ok()) << r.err;
    manifest_.image_tag = "1.0";
    manifest_.stacks = {"worker"};
    manifest_.images = {
        {"reg/q/worker-agent:1.0", "reg/q/worker-agent", "1.0", "sha256:11", {"reg/q/worker-agent@sha256:22"}}};
  }

  static base::ProcessOutput tar(std::vector<std::string> args) {
    args.insert(args.begin(), "tar");
    return base::RealProcessRunner().Run(base::Command::Collect(args));
  }
  std::string saved() const { return dir_.path() + "/saved.tar"; }
  std::string out() const { return dir_.path() + "/images.tar"; }

  TempDir dir_;
  ArchiveManifest manifest_;
};

TEST_F(ImageArchive, WrittenWithTheManifestFirstAndReadBackWhole) {
  uint64_t last = 0, total = 0;
  ASSERT_TRUE(WriteImageArchive(saved(), manifest_, out(), [&](uint64_t d, uint64_t t) { last = d, total = t; }));
  EXPECT_EQ(last, total);
  EXPECT_FALSE(base::PathExists(out() + ".tmp"));

  auto listed = tar({"-tvf", out()});
  ASSERT_TRUE(listed.ok()) << listed.err;
  auto lines = base::Split(base::TrimSpace(listed.out), '\n');
  ASSERT_EQ(lines.size(), 7u) << listed.out;
  EXPECT_TRUE(lines[0].ends_with(" qor-images.json")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "def/layer.tar -> ../abc/layer.tar")) << listed.out;
  // GNU tar unpacks the members as they were.
  const std::string x = dir_.path() + "/x";
  base::MkdirAll(x, 0755);
  ASSERT_TRUE(tar({"-C", x, "-xf", out()}).ok());
  EXPECT_EQ(base::ReadFile(x + "/abc/layer.tar").value(), std::string(200000, 'x') + "end");

  auto back = VerifyImageArchive(out());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->images, manifest_.images);
  EXPECT_EQ(back->image_tag, "1.0");
  ASSERT_EQ(back->members.size(), 6u);
  bool link = false;
  for (const auto& m : back->members) {
    if (m.name == "abc/layer.tar") {
      EXPECT_EQ(m.size, 200003u);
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
  auto st = WriteImageArchive(saved(), manifest_, out());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Has(st.error().message(), "ja existe"));
  EXPECT_EQ(base::ReadFile(out()).value(), "mine");
}

TEST_F(ImageArchive, DamagedCopiesAreRefused) {
  ASSERT_TRUE(WriteImageArchive(saved(), manifest_, out()));
  const std::string good = base::ReadFile(out()).value();
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a byte of a layer changed",
       [&](const std::string& p) {
         std::string t = good;
         t[t.find(std::string(1000, 'x')) + 500] = 'y';
         base::WriteFile(p, t, 0644);
       },
       "SHA-256"},
      {"cut short",
       [&](const std::string& p) {
         base::WriteFile(p, good.substr(0, good.find(std::string(1000, 'x')) + 1000), 0644);
       },
       ""},
      {"a member added",
       [&](const std::string& p) {
         base::WriteFile(p, good, 0644);
         base::WriteFile(dir_.path() + "/extra", "x", 0644);
         ASSERT_TRUE(tar({"-C", dir_.path(), "-rf", p, "extra"}).ok());
       },
       "nao consta do manifesto"},
      {"not an image archive", [&](const std::string& p) { base::CopyFile(saved(), p); }, "primeiro membro"},
  };
  for (const auto& c : cases) {
    const std::string p = dir_.path() + "/damaged.tar";
    ::unlink(p.c_str());
    c.damage(p);
    auto got = VerifyImageArchive(p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Has(got.error().message(), c.why)) << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace qor::images
