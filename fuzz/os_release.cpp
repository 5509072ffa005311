// The os-release reader behind the distribution check, on arbitrary files.

#include <cstdint>
#include <string>

#include "fuzz_common.hpp"
#include "platform/prereqs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qor::fuzz::ScratchDir() + "/os-release";
  qor::fuzz::WriteWhole(path, data, size);
  (void)qor::platform::CheckOS(path);
  (void)qor::platform::detectDistroFamily(path);
  return 0;
}
