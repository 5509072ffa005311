#include "backup/parallel_gzip.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "backup/interrupt.hpp"
#include "base/fd.hpp"

namespace qor::backup {

namespace {

constexpr size_t kGzBlock = 128 * 1024;  // input per independently deflated block
constexpr size_t kDict = 32 * 1024;      // deflate's window: what primes the next block

// Bytes that look random (a file already compressed or encrypted): their
// byte entropy is within a hair of 8 bits, where deflate finds nothing to
// gain and spends most of its time looking. Text, dumps and even base64
// stay far below.
bool looksIncompressible(const std::vector<unsigned char>& in) {
  if (in.size() < 4096) return false;
  std::array<uint32_t, 256> count{};
  for (unsigned char c : in) ++count[c];
  const double n = static_cast<double>(in.size());
  double bits = 0;
  for (uint32_t c : count) {
    if (c == 0) continue;
    const double p = c / n;
    bits -= p * std::log2(p);
  }
  return bits > 7.98;
}

}  // namespace

ParallelGzip::ParallelGzip(int fd, std::string path, unsigned threads, base::Sha256* sha)
    : fd_(fd), path_(std::move(path)), sha_(sha) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  maxInFlight_ = 2 * threads + 1;
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  in_.reserve(kGzBlock);
  static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  if (auto s = put(header, sizeof header); !s) error_ = s.error();
}

ParallelGzip::~ParallelGzip() {
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

Status ParallelGzip::write(const char* p, size_t n) {
  while (n > 0) {
    size_t take = std::min(n, kGzBlock - in_.size());
    in_.insert(in_.end(), p, p + take);
    p += take;
    n -= take;
    if (in_.size() == kGzBlock) {
      if (auto s = submit(false); !s) return s;
    }
  }
  return error_ ? Status(Fail(*error_)) : Status{};
}

Status ParallelGzip::finish() {
  if (auto s = submit(true); !s) return s;
  while (!inFlight_.empty()) {
    if (auto s = writeFront(); !s) return s;
  }
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
  return put(trailer, sizeof trailer);
}

Status ParallelGzip::submit(bool last) {
  auto job = std::make_shared<Job>();
  // The block is primed with the 32 KiB of input before it, whatever the
  // size of the blocks that held them.
  job->dict = window_;
  if (in_.size() >= kDict) {
    window_.assign(in_.end() - static_cast<long>(kDict), in_.end());
  } else {
    window_.insert(window_.end(), in_.begin(), in_.end());
    if (window_.size() > kDict) window_.erase(window_.begin(), window_.end() - static_cast<long>(kDict));
  }
  job->in = std::move(in_);
  in_.clear();
  in_.reserve(kGzBlock);
  job->last = last;
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(job);
    inFlight_.push_back(job);
  }
  cv_.notify_one();
  while (inFlight_.size() >= maxInFlight_) {
    if (auto s = writeFront(); !s) return s;
  }
  return {};
}

// Waits for the oldest block and writes it.
Status ParallelGzip::writeFront() {
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> l(mu_);
    job = inFlight_.front();
    doneCv_.wait(l, [&] { return job->done; });
    inFlight_.pop_front();
  }
  if (job->error) {
    error_ = job->error;
    return Fail(*job->error);
  }
  crc_ = crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->in.size()));
  size_ += job->in.size();
  if (InterruptGuard::Received() != 0) return InterruptGuard::Check();
  return put(job->out.data(), job->out.size());
}

Status ParallelGzip::put(const unsigned char* p, size_t n) {
  if (sha_ != nullptr) sha_->Update(p, n);
  written_ += n;
  return base::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(p), n), path_);
}

void ParallelGzip::work() {
  z_stream zs{};
  bool ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = queue_.front();
      queue_.pop_front();
    }
    if (!ready) {
      job->error = Errorf("gzip {}: falha ao iniciar a compressao", path_);
    } else {
      compress(zs, *job);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      job->done = true;
    }
    doneCv_.notify_all();
  }
  if (ready) deflateEnd(&zs);
}

void ParallelGzip::compress(z_stream& zs, Job& job) {
  job.crc = crc32(0, job.in.data(), static_cast<uInt>(job.in.size()));
  deflateReset(&zs);
  // A block that looks random goes out stored, at memory speed; any other
  // at the usual level. (Set for each block: the stream is reused.)
  if (deflateParams(&zs, looksIncompressible(job.in) ? Z_NO_COMPRESSION : Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    job.error = Errorf("gzip {}: erro de compressao", path_);
    return;
  }
  if (!job.dict.empty()) deflateSetDictionary(&zs, job.dict.data(), static_cast<uInt>(job.dict.size()));
  job.out.resize(deflateBound(&zs, job.in.size()) + 64);
  zs.next_in = job.in.data();
  zs.avail_in = static_cast<uInt>(job.in.size());
  size_t used = 0;
  int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    zs.next_out = job.out.data() + used;
    zs.avail_out = static_cast<uInt>(job.out.size() - used);
    int rc = deflate(&zs, flush);
    used = job.out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      job.error = Errorf("gzip {}: erro de compressao", path_);
      return;
    }
    if (zs.avail_out != 0 && !job.last) break;  // the sync flush is complete
    if (zs.avail_out == 0) job.out.resize(job.out.size() * 2);
  }
  job.out.resize(used);
}

}  // namespace qor::backup
