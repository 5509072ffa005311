// The URL parser on arbitrary text, and the checks built on it.

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "config/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qor::config::ParseURL(text);
  (void)qor::config::validateURL(text);
  (void)qor::config::MaskURLCredentials(text);
  return 0;
}
