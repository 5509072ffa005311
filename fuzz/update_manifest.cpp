// The update manifest decoder and its field checks on arbitrary bodies.

#include <cstdint>
#include <string_view>

#include "selfupdate/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto info = qor::selfupdate::DecodeVersionInfo(body)) (void)qor::selfupdate::ValidateVersionInfo(*info);
  // The same bytes as a version and as a creation time.
  (void)qor::selfupdate::ParseBuildVersion(body);
  (void)qor::selfupdate::ParseCreated(body);
  return 0;
}
