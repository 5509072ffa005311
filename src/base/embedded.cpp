/*
 * Looks up embedded files by path in a table only declared here; both lookups scan it in order and
 * return views into it.
 */
#include "base/embedded.hpp"

#include <cstddef>
#include <utility>

namespace qor::base::embedded_data {
// The array has no size here, so kCount must match its length.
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

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedUnder(std::string_view prefix) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t i = 0; i < embedded_data::kCount; ++i) {
    // A text prefix, not a directory: a/b also matches a/bc.
    if (embedded_data::kFiles[i].first.starts_with(prefix)) out.push_back(embedded_data::kFiles[i]);
  }
  return out;
}

}  // namespace qor::base
