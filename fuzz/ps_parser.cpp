// The parser of `docker compose ps` output (tab-separated lines or JSON).

#include <cstdint>
#include <string_view>

#include "docker/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qor::docker::ParsePS(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
