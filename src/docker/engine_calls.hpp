#pragma once
// What the Swarm readers share: one engine call with its time limit, its
// failure worded with what the engine said, and the reading of Docker's JSON
// (a missing or mistyped member reads as empty, never throws).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace qor::docker::detail {

inline base::ProcessOutput RunCollect(base::ProcessRunner& runner, std::vector<std::string> argv,
                                      std::chrono::seconds limit) {
  auto c = base::Command::Collect(std::move(argv));
  c.timeout = limit;
  return runner.Run(c);
}

// "docker node ls: <what the engine said>: <exit status>"
inline Error CallError(const base::ProcessOutput& o, std::string_view what) {
  const std::string said = base::TrimSpace(o.err);
  const Error cause = o.error ? *o.error : Error("falhou");
  if (said.empty()) return Wrapf(cause, "{}: ", what);
  return Wrapf(cause, "{}: {}: ", what, said);
}

inline std::string Text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

inline const nlohmann::json& Member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// What a node or a service was asked to be (the engine's own member name),
// beside what it is.
inline const nlohmann::json& Settings(const nlohmann::json& obj) { return Member(obj, "Spec"); }

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace qor::docker::detail
