#pragma once
// Files carried inside the binary (templates, scripts), by their path below
// src/, e.g. "compose/templates/manager.yml.tmpl".

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::base {

std::optional<std::string_view> Embedded(std::string_view path);
// Every embedded file whose path starts with `prefix`, as (path, content), in build order.
std::vector<std::pair<std::string_view, std::string_view>> EmbeddedUnder(std::string_view prefix);

}  // namespace qor::base
