// The backup archive reader on arbitrary files: whatever the archive holds,
// nothing is written outside the destination directory, and no link,
// device or pipe is created.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/archive.hpp"
#include "fuzz_common.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = qor::fuzz::ScratchDir();
  const std::string archive = scratch + "/input.tar.gz";
  const fs::path dest = fs::path(scratch) / "dest";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directory(dest, ec);
  qor::fuzz::WriteWhole(archive, data, size);
  (void)qor::backup::extractTarGz(archive, dest.string());

  // Only the archive and the destination may exist in the scratch directory.
  for (const auto& e : fs::directory_iterator(scratch, ec)) {
    const auto name = e.path().filename().string();
    if (name != "input.tar.gz" && name != "dest") std::abort();
  }
  for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) std::abort();
  }
  fs::remove_all(dest, ec);
  return 0;
}
