// The parser of `docker compose ps` output (tab-separated lines or JSON).

#include <cstdint>
#include <string_view>

#include "docker/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qor::docker::ParsePS(text);
  (void)qor::docker::ParsePS(text, true);  // with service and exit code, as status asks
  return 0;
}
