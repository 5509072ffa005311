// PullOrBuild with images already on the engine: install skips the pull of
// a stack whose every image is present; upgrade still pulls, and a failed
// pull then leaves the present images in use.

#include <gtest/gtest.h>

#include "service/manager_fixture.hpp"

namespace qor::service::testing {
namespace {

constexpr const char* kCompose = "services:\n  db:\n    image: postgres:15\n  app:\n    image: reg:5000/q/app:2.0\n";

// The "--" ends the options, so an image reference can never be read as a flag.
Argv Inspect(const std::string& ref) { return {"docker", "image", "inspect", "--format", "{{json .}}", "--", ref}; }
// Exit status 0 means the engine has the image; NotHeld answers with a non-zero exit instead.
base::ProcessOutput Held() { return Ok(R"({"Id":"sha256:0a","RepoDigests":[],"Size":1})"); }
base::ProcessOutput NotHeld() { return Failed(1, "Error: No such image\n"); }

struct Present : ::testing::Test {
  void SetUp() override {
    f.Install("manager");
    // Overwrites the file left by Install, because the check for held images needs image names to
    // look up.
    ASSERT_TRUE(base::WriteFile(f.File("manager"), kCompose, 0640));
    f.Install("worker");  // names no image: always pulled
  }
  Fixture f;
};

TEST_F(Present, InstallSkipsTheStackWhoseImagesAreAllHeld) {
  f.runner.On(Inspect("postgres:15"), Held());
  f.runner.On(Inspect("reg:5000/q/app:2.0"), Held());
  f.runner.On(f.Compose("worker", "pull"), Ok());
  auto m = f.Make();
  auto built = m.PullOrBuild(nullptr, false, {"manager", "worker"});
  ASSERT_TRUE(built) << built.error().message();
  // No pull of manager appears, and there is no rule for one. worker shows that the skip is
  // decided stack by stack.
  EXPECT_EQ(f.runner.Argvs(),
            (Argvs{Inspect("postgres:15"), Inspect("reg:5000/q/app:2.0"), f.Compose("worker", "pull")}));
}

TEST_F(Present, OneImageMissingMeansThePullAndItsFailure) {
  f.runner.On(Inspect("postgres:15"), Held());
  f.runner.On(Inspect("reg:5000/q/app:2.0"), NotHeld());
  // An unreachable registry is not a refusal, so no build is tried and the error is returned: one
  // held image out of two is not enough to go on.
  f.runner.On(f.Compose("manager", "pull"), Failed(1, "dial tcp: lookup reg: no such host\n"));
  auto m = f.Make();
  auto built = m.PullOrBuild(nullptr, false, {"manager"});
  ASSERT_FALSE(built);
  EXPECT_EQ(f.runner.Argvs().back(), f.Compose("manager", "pull"));
}

TEST_F(Present, UpgradePullsAndGoesOnWithTheHeldImagesWhenTheRegistryIsAway) {
  f.runner.On(Inspect("postgres:15"), Held());
  f.runner.On(Inspect("reg:5000/q/app:2.0"), Held());
  f.runner.On(f.Compose("manager", "pull"), Failed(1, "dial tcp: lookup reg: no such host\n"));
  auto m = f.Make();
  // Refresh makes the pull run although both images are held. Its failure is then tolerated,
  // precisely because nothing is missing.
  m.SetPresentImages(Manager::PresentImages::Refresh);
  auto built = m.PullOrBuild(nullptr, false, {"manager"});
  ASSERT_TRUE(built) << built.error().message();
  // Going on with held images is not a build, so manager must not enter the set.
  EXPECT_TRUE(built->empty());
  EXPECT_EQ(f.runner.Argvs().back(), f.Compose("manager", "pull"));
}

}  // namespace
}  // namespace qor::service::testing
