#include "setup/waves.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "base/strings.hpp"

namespace qor::setup {

namespace {

// 0: serves its data services to the others; 1: holds the tenants; 2: the rest.
int waveOf(const base::StackEntry& e) {
  if (e.Standalone) return 0;
  if (e.HostsTenants) return 1;
  return 2;
}

// Position in the catalogue's start order.
std::size_t catalogueIndex(const base::StackEntry* e) {
  const auto all = base::Stacks().All();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (&all[i] == e) return i;
  }
  return all.size();
}

}  // namespace

std::vector<Wave> StartWaves(const std::vector<const base::StackEntry*>& stacks) {
  std::vector<Wave> waves(3);
  for (const auto* e : stacks) {
    if (e == nullptr) continue;
    auto& wave = waves[static_cast<std::size_t>(waveOf(*e))];
    if (std::find(wave.begin(), wave.end(), e) == wave.end()) wave.push_back(e);
  }
  std::vector<Wave> out;
  for (auto& wave : waves) {
    if (wave.empty()) continue;
    std::sort(wave.begin(), wave.end(),
              [](const auto* a, const auto* b) { return catalogueIndex(a) < catalogueIndex(b); });
    out.push_back(std::move(wave));
  }
  return out;
}

Status UpTogether(service::Manager& mgr, const service::BuiltSet& built, const Wave& wave) {
  std::vector<Status> results(wave.size());
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < wave.size(); ++i) {
      auto up = [&mgr, &built, &results, &wave, i] { results[i] = mgr.Start(&built, {std::string(wave[i]->Stack)}); };
      if (i + 1 == wave.size()) {
        up();  // the last one in this thread
        continue;
      }
      try {
        running.emplace_back(up);
      } catch (const std::system_error&) {
        up();  // no thread to be had: this one after the others
      }
    }
  }  // every thread joined here
  std::vector<Error> failed;
  for (const auto& st : results) {
    if (!st) failed.push_back(st.error());
  }
  if (failed.empty()) return {};
  if (failed.size() == 1) return Fail(failed.front());
  std::vector<std::string> lines;
  for (const auto& e : failed) lines.push_back(e.message());
  return Fail(Error(base::Join(lines, "\n")));
}

}  // namespace qor::setup
