#pragma once
// SHA-256, fed piece by piece or over a whole file, as lower-case hex.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct evp_md_ctx_st;

namespace qor::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest of everything fed so far, as 64 hex digits; ends the hash.
  Result<std::string> HexDigest();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

// The digest of the file at `path`, read in fixed-size chunks.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace qor::base
