#include "base/embedded.hpp"

#include <cstddef>
#include <utility>

namespace qor::base::embedded_data {
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const std::size_t kCount;
}  // namespace qor::base::embedded_data

namespace qor::base {

std::optional<std::string_view> Embedded(std::string_view path) {
  for (std::size_t i = 0; i < embedded_data::kCount; ++i) {
    if (embedded_data::kFiles[i].first == path) return embedded_data::kFiles[i].second;
  }
  return std::nullopt;
}

}  // namespace qor::base
