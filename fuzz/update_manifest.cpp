// The update manifest decoder on arbitrary bodies.

#include <cstdint>
#include <string_view>

#include "selfupdate/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qor::selfupdate::DecodeVersionInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
