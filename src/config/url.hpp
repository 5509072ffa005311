#pragma once
// URL splitting with the error texts of Go's net/url parser
// (`parse "x": missing protocol scheme`), which operators see in messages.

#include <string>

#include "base/error.hpp"

namespace qor::config {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  std::string User;  // raw userinfo, when given
  std::string Host;  // host[:port], unescaped
  std::string Path;  // unescaped
  std::string RawQuery;
  std::string Fragment;
};

Result<URL> ParseURL(const std::string& raw);

}  // namespace qor::config
