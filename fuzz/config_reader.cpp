// The configuration reader on arbitrary text: it answers with a record or an
// error, never a crash; and a record it reads is one the writer can put back.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "config/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = qor::config::ParseYAML(text);
  if (!cfg) return 0;
  (void)qor::config::Validate(*cfg);
  auto again = qor::config::Marshal(*cfg);
  if (!again) return 0;
  auto back = qor::config::ParseYAML(*again);
  if (!back || !(*back == *cfg)) std::abort();
  return 0;
}
