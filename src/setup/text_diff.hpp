#pragma once
// Showing what changes in a generated file without showing its secrets: a
// unified line diff, a per-key listing for .env files, and the masking that
// every shown line goes through.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace qor::setup {

// Masks the secrets of shown lines: the value after "NAME=" or "NAME:" when
// NAME is a secret name (config::IsSecretName), the credentials of URLs, and
// every occurrence of a known secret value.
class SecretMask {
 public:
  // The secrets of the configuration record (config::Secrets).
  explicit SecretMask(const config::Config& cfg);
  // Adds a value that must never be shown; values shorter than
  // config::kMinMaskedValue are left out (replacing them everywhere would garble every
  // line), the name rule still covers them.
  void AddValue(std::string_view value);
  // Adds the values the name rule finds in `text` (an old file, say), so
  // that they are masked wherever else they appear.
  void AddValuesFrom(std::string_view text);
  std::string Line(std::string_view line) const;

 private:
  std::vector<std::string> values_;  // longest first, so a value inside another is not half masked
};

// A unified diff of `before` and `after` (labels on the ---/+++ lines), three
// lines of context, every line through `mask`. Empty when the texts are equal.
std::string UnifiedDiff(std::string_view before, std::string_view after, const std::string& before_label,
                        const std::string& after_label, const SecretMask& mask);

// The keys of two .env texts that differ, one line each: "  ~ KEY: old -> new",
// "  + KEY=value", "  - KEY=value" (values masked; a secret shows as ********).
// Comment lines are left out. Empty when no key differs.
std::string EnvChanges(std::string_view before, std::string_view after, const SecretMask& mask);

}  // namespace qor::setup
