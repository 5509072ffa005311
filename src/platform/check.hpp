#pragma once
// The outcome of the host and configuration checks an installation needs
// (`qorctl check`, the start of `install`, the support bundle's analysis).

#include <string>
#include <string_view>
#include <vector>

namespace qor::platform {

enum class CheckLevel { Ok, Warn, Fail };

// The word shown in the table and in JSON: "ok", "aviso" or "falha".
inline std::string_view CheckLevelWord(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return "ok";
    case CheckLevel::Warn: return "aviso";
    case CheckLevel::Fail: return "falha";
  }
  return "falha";
}

// One line of the check table: what was checked, how it went and why.
struct CheckResult {
  std::string name;
  CheckLevel level = CheckLevel::Ok;
  std::string reason;
};

using CheckResults = std::vector<CheckResult>;

}  // namespace qor::platform
