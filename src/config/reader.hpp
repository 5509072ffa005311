#pragma once
// YAML text to record, without defaults and without validation.

#include <string>

#include "config/config.hpp"

namespace qor::config {

Result<Config> ParseYAML(const std::string& text);

}  // namespace qor::config
