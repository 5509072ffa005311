#pragma once
// The archives' compressor: one standard gzip member written on several
// threads. The input is cut into blocks; each is deflated raw on a worker,
// primed with the 32 KiB of input before it, and ended by a sync flush (the
// last by Z_FINISH) so that the pieces join into one deflate stream, as pigz
// does. A block whose bytes look random (already compressed or encrypted)
// is stored instead of deflated. The CRC is combined piece by piece. At
// most a few blocks per worker are in flight: memory does not grow with the
// input. gzip and GNU tar read the result as any other gzip file.

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/sha256.hpp"

namespace qor::backup {

class ParallelGzip {
 public:
  // Writes to `fd` (named `path` in errors) on `threads` workers, 0 meaning
  // one per core. Every byte written to the file also goes into `sha` when
  // one is given.
  ParallelGzip(int fd, std::string path, unsigned threads, base::Sha256* sha = nullptr);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // The bytes written to the file so far.
  uint64_t written() const { return written_; }

  Status write(const char* p, size_t n);
  // Compresses what is left and writes the gzip trailer. An interrupt
  // (InterruptGuard) ends the writing with its error.
  Status finish();

 private:
  struct Job {
    std::vector<unsigned char> in, dict, out;
    bool last = false;
    uLong crc = 0;
    bool done = false;
    std::optional<Error> error;
  };

  Status submit(bool last);
  Status writeFront();
  Status put(const unsigned char* p, size_t n);
  void work();
  void compress(z_stream& zs, Job& job);

  int fd_;
  std::string path_;
  size_t maxInFlight_ = 3;
  std::vector<unsigned char> in_, window_;
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t size_ = 0;
  std::optional<Error> error_;
  base::Sha256* sha_ = nullptr;
  uint64_t written_ = 0;

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::shared_ptr<Job>> queue_, inFlight_;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qor::backup
