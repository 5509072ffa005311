#pragma once
// Files carried inside the binary (templates, scripts), by their path below
// src/, e.g. "compose/templates/manager.yml.tmpl".

#include <optional>
#include <string_view>

namespace qor::base {

std::optional<std::string_view> Embedded(std::string_view path);

}  // namespace qor::base
