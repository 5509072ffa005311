#include "platform/check_images.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "images/images.hpp"

namespace qor::platform {

void RegistryWarnWhenImagesPresent(base::Context& ctx, const config::Config& cfg,
                                   const std::vector<std::string>& stacks, CheckResults& results) {
  auto isRegistryFailure = [](const CheckResult& r) {
    return r.level == CheckLevel::Fail && r.name.starts_with("registry ");
  };
  if (std::none_of(results.begin(), results.end(), isRegistryFailure)) return;
  auto refs = images::ImagesForStacks(cfg, stacks);
  if (!refs || refs->empty()) return;
  for (const auto& ref : *refs) {
    if (!images::ImagePresent(ctx.runner, ref)) return;
  }
  for (auto& r : results) {
    if (!isRegistryFailure(r)) continue;
    r.level = CheckLevel::Warn;
    r.reason += fmt::format(" (as {} imagens necessarias ja estao neste host)", refs->size());
  }
}

}  // namespace qor::platform
