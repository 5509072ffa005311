/*
 * Hashes bytes through an OpenSSL digest context that each Sha256 object owns. One flag, ok_,
 * carries a failure from construction or Update through to HexDigest, so callers check a single
 * result at the end. FileSHA256 drives that sequence over a file and reports open and read errors
 * itself.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace qor::base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

// The source is left with a null context and ok_ false: its destructor frees nothing, its Update
// is ignored and its HexDigest fails.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), ok_(std::exchange(o.ok_, false)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    ok_ = std::exchange(o.ok_, false);
  }
  return *this;
}

void Sha256::Update(const void* data, size_t n) {
  if (ok_ && n > 0) ok_ = EVP_DigestUpdate(ctx_, data, n) == 1;
}

Result<std::string> Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  bool done = ok_ && EVP_DigestFinal_ex(ctx_, md, &len) == 1;
  // Finalising ends the context, so a second call returns the error.
  ok_ = false;
  if (!done) return Fail(Error("sha256: falha no calculo"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: byte 0x3f becomes '3', then 'f'.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

Result<std::string> FileSHA256(const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", path));
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
  }
  return sha.HexDigest();
}

}  // namespace qor::base
