// The registry lines of the checks on a host that holds its images.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fakes/context.hpp"
#include "images/images.hpp"
#include "platform/check_images.hpp"

namespace qor::platform {
namespace {

using testing::Failed;
using testing::FakeContext;
using testing::Ok;

// The tests rely on this order: index 0 has nothing to do with the registry and already passes, 1
// and 2 are the failures to be softened.
CheckResults RegistryDown() {
  return {{"docker", CheckLevel::Ok, "versao 27"},
          {"registry dns", CheckLevel::Fail, "registry.qorvane.io nao resolve: timeout"},
          {"registry https", CheckLevel::Fail, "sem nome resolvido"}};
}

TEST(RegistryWarnWhenImagesPresent, EveryImageHeldTurnsTheRegistryFailuresIntoWarnings) {
  FakeContext f;
  auto cfg = config::NewDefault();
  // Taken from the same config and stack as the call under test, so the scripted commands and the
  // expected count follow the image list when it changes.
  const auto refs = images::ImagesForStacks(cfg, {"worker"}).value();
  for (const auto& r : refs) {
    f.runner.On({"docker", "image", "inspect", "--format", "{{json .}}", "--", r}, Ok(R"({"Id":"sha256:1"})"));
  }
  auto results = RegistryDown();
  RegistryWarnWhenImagesPresent(f.ctx, cfg, {"worker"}, results);
  EXPECT_EQ(results[0].level, CheckLevel::Ok);
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i].level, CheckLevel::Warn) << results[i].name;
    // Only the ending is compared; the count in it is the number of images needed.
    EXPECT_TRUE(results[i].reason.ends_with(" (as " + std::to_string(refs.size()) +
                                            " imagens necessarias ja estao neste host)"))
        << results[i].reason;
  }
}

TEST(RegistryWarnWhenImagesPresent, OneImageMissingKeepsTheFailures) {
  FakeContext f;
  auto cfg = config::NewDefault();
  const auto refs = images::ImagesForStacks(cfg, {"worker"}).value();
  // Stops before the last image. Writing the bound as `i + 1` also avoids the wrap that `size() -
  // 1` would have on an empty list.
  for (size_t i = 0; i + 1 < refs.size(); ++i) {
    f.runner.Allow({"docker", "image", "inspect", "--format", "{{json .}}", "--", refs[i]}, Ok(R"({"Id":"sha256:1"})"));
  }
  // The missing image is the last one, so finding the earlier ones must not be enough.
  f.runner.On({"docker", "image", "inspect", "--format", "{{json .}}", "--", refs.back()},
              Failed(1, "Error: No such image\n"));
  auto results = RegistryDown();
  RegistryWarnWhenImagesPresent(f.ctx, cfg, {"worker"}, results);
  EXPECT_EQ(results[1].level, CheckLevel::Fail);
  EXPECT_EQ(results[2].level, CheckLevel::Fail);
  // The reason has to stay as it was too, without the note about images being present.
  EXPECT_EQ(results[1].reason, "registry.qorvane.io nao resolve: timeout");
}

TEST(RegistryWarnWhenImagesPresent, AReachableRegistryAsksTheEngineNothing) {
  FakeContext f;
  // An HTTP 401 is listed as Ok here: the registry answered, so there is no failure to soften.
  CheckResults results = {{"registry dns", CheckLevel::Ok, "resolvido"},
                          {"registry https", CheckLevel::Ok, "HTTP 401"}};
  RegistryWarnWhenImagesPresent(f.ctx, config::NewDefault(), {"worker"}, results);
  // No command was scripted either; the empty call log shows that the images were not inspected.
  EXPECT_TRUE(f.runner.calls.empty());
}

}  // namespace
}  // namespace qor::platform
