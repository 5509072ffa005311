/*
 * Writes directory trees as gzip-compressed tar archives, and extracts, scans or searches such
 * archives. On the way out, TarGzWriter turns entries into 512-byte blocks and feeds ParallelGzip,
 * whose workers deflate while the calling thread alone writes to the file. On the way in,
 * GzipSource inflates, libarchive parses the tar, and TarReader checks entry names before a caller
 * sees them. Digests taken while writing and those from a scan use the same relative names, so
 * they can be compared. Readers finish with drain(), since the gzip checksum is verified only at
 * the end of the data.
 */
#include "backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/interrupt.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/userdb.hpp"

namespace qor::backup {

namespace {

// Tar is laid out in units of this size: a header fills one, and file data is padded with zeros to
// a whole number of them.
constexpr size_t kBlock = 512;
constexpr size_t kChunk = 1 << 20;

// NUL is refused as well, because it would end a header field early; a string holding one has to
// go into a pax record. An empty string passes.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || c == 0) return false;
  }
  return true;
}

// `len - 1` octal digits and a NUL, as ustar numeric fields are written.
void putOctal(char* field, size_t len, uint64_t v) {
  // Zeros first, then digits from the right, three bits each: len 8 and v 0644 give "0000644" and
  // a NUL. Higher digits that do not fit are dropped silently, so a value that may be too large is
  // checked with fitsOctal beforehand.
  std::memset(field, '0', len - 1);
  field[len - 1] = '\0';
  for (size_t i = len - 1; i-- > 0 && v != 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

// len - 1 digits of three bits: a field of 8 holds values below 2^21 = 2097152, a field of 12
// values below 2^33, or 8 GiB.
bool fitsOctal(uint64_t v, size_t len) { return v < (uint64_t{1} << (3 * (len - 1))); }

// Adds no NUL, since a ustar name may fill its field completely. Shorter strings rely on the block
// having been zeroed, and longer ones are cut.
void putString(char* field, size_t len, std::string_view s) { std::memcpy(field, s.data(), std::min(len, s.size())); }

// Splits a long ASCII name into ustar's prefix (<= 155) and name (<= 100) at a slash.
bool splitUSTAR(const std::string& name, std::string& prefix, std::string& suffix) {
  // Takes the last slash at or before index 155, so that at most 155 bytes stand before it. A name
  // of 120 bytes with its last slash at index 60 gives a prefix of 60 bytes and a suffix of 59;
  // the slash itself is not stored. On false the outputs are untouched.
  size_t length = name.size();
  if (length <= 100 || !isASCII(name)) return false;
  if (length > 156) length = 156;
  auto i = name.rfind('/', length - 1);
  // A slash at index 0 would give an empty prefix, and the leading slash would be lost when a
  // reader joins the two parts.
  if (i == std::string::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen == 0 || nlen > 100 || i > 155) return false;
  prefix = name.substr(0, i);
  suffix = name.substr(i + 1);
  return true;
}

// One pax record: "<len> key=value\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  // The length's own digits count too, so len is recomputed until it agrees with itself. For
  // uid=2097152 the base is 3 + 7 + 3 = 13; 14 is tried first, then 2 + 13 = 15, which holds: "15
  // uid=2097152\n" is 15 bytes long.
  size_t base = key.size() + value.size() + 3;  // blank, '=', newline
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// One entry's metadata at full width. Values too large for a ustar field are kept as they are
// here; TarGzWriter::header moves them to pax records and fillHeader writes 0 in their place.
struct HeaderFields {
  std::string name;
  char type = '0';
  uint64_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string uname;
  std::string gname;
};

// Builds one ustar block from the fields, with the name already split or cut by the caller. The
// offsets are those of the ustar layout. A number out of range becomes 0, which is correct only
// because header() has put the real value in a pax record before this block.
void fillHeader(char* b, const HeaderFields& h, const std::string& name, const std::string& prefix) {
  std::memset(b, 0, kBlock);
  putString(b, 100, name);
  putOctal(b + 100, 8, h.mode);
  putOctal(b + 108, 8, fitsOctal(h.uid, 8) ? h.uid : 0);
  putOctal(b + 116, 8, fitsOctal(h.gid, 8) ? h.gid : 0);
  putOctal(b + 124, 12, fitsOctal(h.size, 12) ? h.size : 0);
  putOctal(b + 136, 12, h.mtime >= 0 && fitsOctal(static_cast<uint64_t>(h.mtime), 12) ? h.mtime : 0);
  b[156] = h.type;
  // Two literals, because "\000" in one would be read as a single octal escape and the version
  // digits would be lost.
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  if (isASCII(h.uname)) putString(b + 265, 32, h.uname);
  if (isASCII(h.gname)) putString(b + 297, 32, h.gname);
  putOctal(b + 329, 8, 0);
  putOctal(b + 337, 8, 0);
  putString(b + 345, 155, prefix);
  // The checksum is defined over the block with its own field filled with blanks, so this must
  // come after the other fields and before the sum. The largest sum, 512 * 255 = 130560, is 377000
  // in octal and fits the six digits.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  putOctal(b + 148, 7, sum);  // six digits, NUL, and the blank left in place
}

// SHA-256 of a stream fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  // After a failure further input is ignored and hex() reports the error, so callers need no check
  // per piece.
  void update(const void* p, size_t n) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  // Finalizes the context, so call it once per object and after the last update(). Each byte gives
  // two digits, high half first: 0xab becomes "ab".
  Result<std::string> hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return Fail(Error("sha256: falha no calculo"));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// ---- parallel gzip ----

constexpr size_t kGzBlock = 128 * 1024;  // input per independently deflated block
constexpr size_t kDict = 32 * 1024;      // deflate's window: what primes the next block

// One standard gzip member written on several threads. The input is cut into
// blocks; each is deflated raw on a worker, primed with the 32 KiB of input
// before it, and ended by a sync flush (the last by Z_FINISH) so that the
// pieces join into one deflate stream. The CRC is combined piece by piece.
// At most a few blocks per worker are in flight: memory does not grow with
// the input.
class ParallelGzip {
 public:
  // Zero threads means one per hardware thread, and at least one where that number is unknown.
  // With 4 threads up to 9 blocks are in flight, enough to keep workers busy while the oldest one
  // is being written.
  ParallelGzip(int fd, std::string path, unsigned threads) : fd_(fd), path_(std::move(path)) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    maxInFlight_ = 2 * threads + 1;
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    in_.reserve(kGzBlock);
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    // A constructor cannot return a Status, so a failed header write is kept and comes back from
    // write().
    if (auto s = put(header, sizeof header); !s) error_ = s.error();
  }
  // Workers leave only once the queue is empty, so after an early error the blocks still queued
  // are deflated before the joins return. Nothing more is written to the file: without finish()
  // the stream stays incomplete.
  ~ParallelGzip() {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // Collects input until a block of 128 KiB is full and then submits it. An error may therefore
  // belong to an earlier block than the bytes passed in.
  Status write(const char* p, size_t n) {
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

  // Submits what is left even when it is empty, because the deflate stream needs a final block.
  // The trailer follows once the remaining blocks are written, since crc_ and size_ are complete
  // only then.
  Status finish() {
    if (auto s = submit(true); !s) return s;
    while (!inFlight_.empty()) {
      if (auto s = writeFront(); !s) return s;
    }
    unsigned char trailer[8];
    // The gzip trailer holds CRC and input length, both little-endian. The length is kept modulo
    // 2^32: 5 GiB of input is recorded as 1 GiB.
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
    return put(trailer, sizeof trailer);
  }

 private:
  // One block on its way through the threads. The submitter fills in, dict and last before
  // queueing; a worker then owns the job until it sets done under mu_, after which the submitter
  // reads crc, out and error.
  struct Job {
    std::vector<unsigned char> in, dict, out;
    bool last = false;
    uLong crc = 0;
    bool done = false;
    std::optional<Error> error;
  };

  Status submit(bool last) {
    auto job = std::make_shared<Job>();
    // The block is primed with the 32 KiB of input before it, whatever the
    // size of the blocks that held them.
    job->dict = window_;
    // Keeps the last 32 KiB of input for the next block. A shorter block is appended to the old
    // window, which is then trimmed from the front, so it still ends with the most recent input.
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
      // The job enters both lists: queue_ gives it to whichever worker is free, while inFlight_
      // remembers the input order in which the output must be written.
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(job);
      inFlight_.push_back(job);
    }
    cv_.notify_one();
    // This is what bounds memory: the caller writes out the oldest blocks until there is room. The
    // size is read without the lock because only the calling thread changes inFlight_.
    while (inFlight_.size() >= maxInFlight_) {
      if (auto s = writeFront(); !s) return s;
    }
    return {};
  }

  // Waits for the oldest block and writes it.
  Status writeFront() {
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
    // The block's CRC was computed from zero on a worker, so it is joined with the running one
    // using the block's input length. This works only in input order.
    crc_ = crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->in.size()));
    size_ += job->in.size();
    // Checked per block as well, so an interrupt is also noticed while finish() is writing out the
    // remaining blocks.
    if (InterruptGuard::Received() != 0) return InterruptGuard::Check();
    return put(job->out.data(), job->out.size());
  }

  Status put(const unsigned char* p, size_t n) {
    return base::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(p), n), path_);
  }

  // The worker loop. Each thread keeps one z_stream for its lifetime and resets it per block.
  // Negative window bits select raw deflate, since the class writes the gzip header and trailer
  // itself.
  void work() {
    z_stream zs{};
    bool ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
        // Reached with an empty queue only when quit_ is set, so queued jobs are finished before a
        // worker ends.
        if (queue_.empty()) break;
        job = queue_.front();
        queue_.pop_front();
      }
      // A worker without a working z_stream still takes jobs and marks them done with an error;
      // otherwise writeFront() would wait forever for them.
      if (!ready) {
        job->error = Errorf("gzip {}: falha ao iniciar a compressao", path_);
      } else {
        compress(zs, *job);
      }
      {
        // Setting done under the lock publishes the job's output to the writing thread and
        // prevents a missed wake-up between its test and its wait.
        std::lock_guard<std::mutex> l(mu_);
        job->done = true;
      }
      doneCv_.notify_all();
    }
    if (ready) deflateEnd(&zs);
  }

  // Deflates one block into job.out without holding the lock, using only the job and the worker's
  // own stream.
  void compress(z_stream& zs, Job& job) {
    job.crc = crc32(0, job.in.data(), static_cast<uInt>(job.in.size()));
    deflateReset(&zs);
    // zlib takes the dictionary after the reset and before the first deflate call. With it,
    // matches may reach back into the preceding block, as they would in a single stream.
    if (!job.dict.empty()) deflateSetDictionary(&zs, job.dict.data(), static_cast<uInt>(job.dict.size()));
    // deflateBound does not account for the sync flush, hence the extra bytes; if the buffer still
    // fills up, the loop below doubles it.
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
      // Space left over means that the flush has written everything. A full buffer may hide
      // pending output, so deflate is called again with more room. The last block instead ends
      // with Z_STREAM_END.
      if (zs.avail_out != 0 && !job.last) break;  // the sync flush is complete
      if (zs.avail_out == 0) job.out.resize(job.out.size() * 2);
    }
    job.out.resize(used);
  }

  int fd_;
  std::string path_;
  size_t maxInFlight_ = 3;
  // in_ is the block being filled; window_ holds up to 32 KiB of the input submitted before it.
  // Both belong to the calling thread.
  std::vector<unsigned char> in_, window_;
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t size_ = 0;
  std::optional<Error> error_;

  // Guards queue_, quit_ and each job's done flag; changes to inFlight_ are made under it too. cv_
  // wakes workers, doneCv_ wakes writeFront().
  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::shared_ptr<Job>> queue_, inFlight_;
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

// Tar stream written through the parallel gzip compressor.
class TarGzWriter {
 public:
  // gz_ is declared before path_ and is therefore initialized first, copying path before it is
  // moved from. Swapping the two members would hand gz_ a moved-from string.
  TarGzWriter(int fd, std::string path, unsigned threads) : gz_(fd, path, threads), path_(std::move(path)) {}

  Status write(const char* p, size_t n) { return gz_.write(p, n); }

  // Fills the last block of an entry's data: 1300 bytes leave 276 in the third block, so 236 zeros
  // follow. A multiple of 512, zero included, needs none.
  Status pad(uint64_t size) {
    static const char zeros[kBlock] = {};
    size_t rest = size % kBlock;
    return rest == 0 ? Status{} : write(zeros, kBlock - rest);
  }

  // Writes an entry's header; the caller must follow it with exactly h.size bytes and pad(). What
  // ustar cannot express goes first, as an extra entry of type 'x' whose records override the
  // fields of the header after it.
  Status header(const HeaderFields& h) {
    std::string records;
    std::string name = h.name, prefix;
    if (name.size() > 100 || !isASCII(name)) {
      if (!splitUSTAR(h.name, prefix, name)) {
        records += paxRecord("path", h.name);
        // The cut name is a fallback for readers that do not know pax; others take the full one
        // from the path record.
        name = h.name.substr(0, 100);
        prefix.clear();
      }
    }
    if (!fitsOctal(h.uid, 8)) records += paxRecord("uid", std::to_string(h.uid));
    if (!fitsOctal(h.gid, 8)) records += paxRecord("gid", std::to_string(h.gid));
    if (!fitsOctal(h.size, 12)) records += paxRecord("size", std::to_string(h.size));
    if (h.mtime < 0 || !fitsOctal(static_cast<uint64_t>(h.mtime), 12)) {
      records += paxRecord("mtime", std::to_string(h.mtime));
    }
    if (h.uname.size() > 32 || !isASCII(h.uname)) records += paxRecord("uname", h.uname);
    if (h.gname.size() > 32 || !isASCII(h.gname)) records += paxRecord("gname", h.gname);

    char block[kBlock];
    if (!records.empty()) {
      HeaderFields x;
      x.name = paxName(h.name);
      x.type = 'x';
      x.mode = 0644;
      x.size = records.size();
      x.mtime = h.mtime >= 0 && fitsOctal(static_cast<uint64_t>(h.mtime), 12) ? h.mtime : 0;
      fillHeader(block, x, x.name, "");
      if (auto s = write(block, kBlock); !s) return s;
      if (auto s = write(records.data(), records.size()); !s) return s;
      if (auto s = pad(records.size()); !s) return s;
    }
    fillHeader(block, h, name, prefix);
    return write(block, kBlock);
  }

  // Two zero blocks are tar's end marker. Call it once, after the last entry's padding; without it
  // the gzip stream has no trailer.
  Status finish() {
    static const char zeros[2 * kBlock] = {};
    if (auto s = write(zeros, sizeof zeros); !s) return s;
    return gz_.finish();
  }

 private:
 private:
  // GNU tar's placement of the extended header: <dir>/PaxHeaders/<file>,
  // kept ASCII and within the name field.
  static std::string paxName(const std::string& name) {
    // "top/etc/a.yml" becomes "top/etc/PaxHeaders/a.yml". If that is too long or not ASCII, the
    // first component is kept with a fixed ending: at most 60 + 17 bytes, so it fits the field.
    // Entries may share such a name, since it does not name a file to restore.
    auto slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string out = dir + "/PaxHeaders/" + file;
    if (out.size() <= 100 && isASCII(out)) return out;
    auto first = name.find('/');
    std::string top = name.substr(0, first);
    if (top.size() > 60 || !isASCII(top)) top = ".";
    return top + "/PaxHeaders/entry";
  }

  ParallelGzip gz_;
  std::string path_;
};

// Remembers the name found for each id, so a tree with many files of one owner asks the user
// database once. The returned references stay valid while the cache lives, as map nodes do not
// move.
class NameCache {
 public:
  const std::string& user(uid_t id) {
    auto it = users_.find(id);
    if (it != users_.end()) return it->second;
    return users_.emplace(id, base::UserName(id)).first->second;
  }
  const std::string& group(gid_t id) {
    auto it = groups_.find(id);
    if (it != groups_.end()) return it->second;
    return groups_.emplace(id, base::GroupName(id)).first->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// Fills a header from stat data. The mode keeps the setuid, setgid and sticky bits; extraction
// masks them off.
HeaderFields fieldsOf(const struct stat& st, const std::string& name, NameCache& names) {
  HeaderFields h;
  h.name = name;
  h.type = S_ISDIR(st.st_mode) ? '5' : '0';
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  // A directory has a size of its own in stat but no data in the archive; any other value here
  // would make readers skip the entries that follow.
  h.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // Whole seconds, never later than the file's own time: a rounded-up time
  // would lie in the future for a file written a moment ago.
  h.mtime = st.st_mtim.tv_sec;
  h.uname = names.user(st.st_uid);
  h.gname = names.group(st.st_gid);
  return h;
}

// What one archive run shares between entries: the read buffer, the digests in writing order, and
// the count of file bytes read so far, before compression. The writer and the progress callback
// are references and must outlive it.
struct WriteState {
  TarGzWriter& w;
  NameCache names;
  std::vector<char> buf = std::vector<char>(kChunk);
  std::vector<FileDigest> digests;
  uint64_t done = 0;
  const Progress& progress;
};

// Streams one regular file after its header; the header's size must match
// what is read, or the archive would be corrupt.
Status writeFile(WriteState& ws, const std::string& path, const std::string& name, const std::string& rel) {
  // O_NOFOLLOW because the entry may have been replaced by a link since the walk saw it. The size
  // then comes from fstat on the open file, so header and data describe the same file.
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  HeaderFields h = fieldsOf(st, name, ws.names);
  if (auto s = ws.w.header(h); !s) return s;
  Sha256 sha;
  uint64_t left = h.size;
  while (left > 0) {
    if (InterruptGuard::Received() != 0) return InterruptGuard::Check();
    ssize_t n = ::read(in.get(), ws.buf.data(), std::min<uint64_t>(ws.buf.size(), left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    // The header already promises more bytes than the file now has, and it cannot be taken back
    // from the stream, so the whole archive fails.
    if (n == 0) return Fail(Errorf("arquivo alterado durante a leitura: {}", path));
    sha.update(ws.buf.data(), static_cast<size_t>(n));
    if (auto s = ws.w.write(ws.buf.data(), static_cast<size_t>(n)); !s) return s;
    left -= static_cast<uint64_t>(n);
    ws.done += static_cast<uint64_t>(n);
    if (ws.progress) ws.progress(ws.done);
  }
  char extra;
  // One byte past the promised size shows that the file has grown. Going on would store a cut copy
  // with a digest to match.
  if (::read(in.get(), &extra, 1) > 0) return Fail(Errorf("arquivo alterado durante a leitura: {}", path));
  auto hex = sha.hex();
  if (!hex) return Fail(hex.error());
  // Recorded under the path relative to the source directory, without the prefix, which is the
  // form scanTarGz reports.
  ws.digests.push_back({rel, h.size, *hex});
  return ws.w.pad(h.size);
}

Status writeTree(WriteState& ws, const std::string& srcDir, const std::string& prefix, const CreateOptions& opts) {
  return base::WalkTree(srcDir, [&](const base::WalkEntry& e) -> Status {
    // The source directory itself has an empty relative path and becomes the entry named by the
    // prefix alone.
    std::string name = e.rel.empty() ? prefix : prefix + "/" + e.rel;
    if (S_ISDIR(e.st.st_mode)) return ws.w.header(fieldsOf(e.st, name, ws.names));
    if (S_ISREG(e.st.st_mode)) return writeFile(ws, e.path, name, e.rel);
    // Only directories and regular files belong in the archive; a link
    // without its target or a device node would restore as nothing useful.
    if (opts.skipped != nullptr) {
      opts.skipped->push_back({e.path, kindOf(e.st.st_mode)});
    } else if (opts.logger != nullptr) {
      opts.logger->Warn("entrada ignorada no archive", {{"path", e.path}});
    }
    return {};
  });
}

// Adds a generated file as the last entry, because its text is made from the digests of the files
// before it. It has no digest of its own in that list and is not counted in the progress.
Status writeFinal(WriteState& ws, const std::string& prefix, const CreateOptions& opts) {
  std::string text = opts.final_text(ws.digests);
  HeaderFields h;
  h.name = prefix + "/" + opts.final_name;
  h.type = '0';
  h.mode = 0600;
  h.uid = ::geteuid();
  h.gid = ::getegid();
  h.size = text.size();
  h.mtime = ::time(nullptr);
  h.uname = ws.names.user(::geteuid());
  h.gname = ws.names.group(::getegid());
  if (auto s = ws.w.header(h); !s) return s;
  if (auto s = ws.w.write(text.data(), text.size()); !s) return s;
  return ws.w.pad(text.size());
}

// Gives the complete temporary file its final name; with `noReplace` an
// existing file under that name stays and the call fails.
Status publish(const std::string& tmp, const std::string& archivePath, bool noReplace) {
  if (!noReplace) {
    if (::rename(tmp.c_str(), archivePath.c_str()) != 0) return Fail(ErrnoError(errno, "rename", archivePath));
    return {};
  }
  // The kernel checks and renames in one step, so a file created by another process in the
  // meantime is not overwritten, as it could be after a separate existence test.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, archivePath.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace rename: a hard link fails the
    // same way when the name is taken.
    if (::link(tmp.c_str(), archivePath.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return {};
    }
    // The link's own error replaces the rename's, so a taken name is reported as ArchiveExists in
    // both cases.
    e = errno;
  }
  if (e == EEXIST) return Fail(Wrapf(ArchiveExists(), "{}: ", archivePath));
  return Fail(ErrnoError(e, "rename", archivePath));
}

}  // namespace

// A single shared object, which publish() wraps with the path when the name is already taken.
const Error& ArchiveExists() {
  static const Error e("archive ja existe");
  return e;
}

Status createTarGz(const std::string& archivePath, const std::string& srcDir, const std::string& prefix, mode_t mode) {
  CreateOptions opts;
  opts.mode = mode;
  return createTarGz(archivePath, srcDir, prefix, opts);
}

Status createTarGz(const std::string& archivePath, const std::string& srcDir, const std::string& prefix,
                   const CreateOptions& opts) {
  std::string dir = base::DirName(archivePath);
  // In the archive's own directory, so that the final rename stays within one file system. The
  // name starts with a dot and mkostemp fills in the six X in place, so tmp holds the real name
  // from then on.
  std::string tmp = base::JoinPath(dir, "." + base::BaseName(archivePath) + ".XXXXXX");
  base::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out.valid()) return Fail(ErrnoError(errno, "open", archivePath));
  bool done = false;
  // Removes the temporary file on each early return below. It refers to tmp and done instead of
  // copying them, so it acts on their values at the time of return.
  struct Cleanup {
    const std::string& tmp;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, done};

  // mkostemp creates the file with mode 0600; the requested mode is set here explicitly and so
  // does not depend on the umask.
  if (::fchmod(out.get(), opts.mode) != 0) return Fail(ErrnoError(errno, "chmod", tmp));
  {
    // Lives in its own scope so that the worker threads are joined before the file is synced and
    // closed. It is given the final path, which is the one its error messages show.
    TarGzWriter w(out.get(), archivePath, opts.threads);
    WriteState ws{.w = w, .progress = opts.progress};
    if (auto s = writeTree(ws, srcDir, prefix, opts); !s) return s;
    if (opts.final_text) {
      if (auto s = writeFinal(ws, prefix, opts); !s) return s;
    }
    if (auto s = w.finish(); !s) return s;
  }
  // On disk before it gets its final name: a crash must not leave an empty
  // or partial file that looks like an archive.
  if (::fsync(out.get()) != 0) return Fail(ErrnoError(errno, "sync", tmp));
  // Closed explicitly because close can report a late write error, and the file must not be
  // published in that case.
  if (auto s = out.Close(tmp); !s) return s;
  if (auto s = publish(tmp, archivePath, opts.no_replace); !s) return s;
  // From here on the temporary name is gone or no longer ours to remove, so the cleanup is
  // switched off.
  done = true;
  // Syncing the directory makes the new name itself survive a crash. The result is ignored, as the
  // archive is already complete and in place.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
  return {};
}

// Works on the text alone and resolves no links. "/srv/out/../../etc/x" becomes "/etc/x",
// "a/../../b" becomes "../b", and an empty path or one that cancels out, such as "a/..", becomes
// ".".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the component before it, unless that is a kept ".." itself. With nothing left
      // to remove it is dropped in a rooted path, as "/.." is "/", and kept in a relative one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Gives the same lowercase hex form as the digests of the archive functions, so the strings
// compare directly. The file is read in pieces of 1 MiB and is not held in memory.
Result<std::string> fileSHA256(const std::string& path) {
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", path));
  Sha256 sha;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  return sha.hex();
}

namespace {

// The gzip file inflated here (CRC and length of every member checked) and
// handed to libarchive's tar reader as plain tar.
class GzipSource {
 public:
  explicit GzipSource(std::string path) : path_(std::move(path)), in_(1 << 16), out_(1 << 18) {}
  ~GzipSource() {
    if (init_) inflateEnd(&zs_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Status open() {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) return Fail(ErrnoError(errno, "open", path_));
    // Adding 16 makes zlib accept the gzip wrapper only and check each member's CRC and length
    // itself.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail(Errorf("lendo {}: gzip: falha ao iniciar", path_));
    init_ = true;
    if (auto s = fill(); !s) return s;
    // The input is only looked at here, not consumed: inflate still has to read the header. The
    // check gives a clear error for a file that is not gzip at all.
    if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) {
      return Fail(Errorf("lendo {}: gzip: cabecalho invalido", path_));
    }
    return {};
  }

  // The next piece of tar data; empty at the end of the stream.
  Result<std::pair<const void*, size_t>> next() {
    // Repeats the empty answer, because libarchive may already have reached the end when drain()
    // asks again.
    if (finished_) return std::pair<const void*, size_t>{nullptr, 0};
    for (;;) {
      if (zs_.avail_in == 0) {
        if (auto s = fill(); !s) return Fail(s.error());
        // No input after a fill means end of file. Within a member the archive is cut short;
        // between members it is the regular end.
        if (zs_.avail_in == 0) {
          if (inMember_) return Fail(Errorf("lendo {}: gzip: fim inesperado do arquivo", path_));
          finished_ = true;
          return std::pair<const void*, size_t>{nullptr, 0};
        }
      }
      if (!inMember_) {
        // After a member: another one, or zero bytes of padding to the end.
        if (zs_.next_in[0] == 0) {
          // Looks at the bytes already buffered; the next turn of the loop fills the buffer again.
          for (uInt i = 0; i < zs_.avail_in; ++i) {
            if (zs_.next_in[i] != 0) return Fail(Errorf("lendo {}: gzip: dados invalidos apos o fim", path_));
          }
          zs_.avail_in = 0;
          continue;
        }
        // Readies the stream for the next member and keeps the unread input. If what follows is
        // not a gzip header, inflate reports it as an error.
        inflateReset(&zs_);
        inMember_ = true;
      }
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = out_.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        inMember_ = false;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) {
        if (rc == Z_BUF_ERROR) continue;
        const char* msg = zs_.msg != nullptr ? zs_.msg : "dados invalidos";
        return Fail(Errorf("lendo {}: gzip: {}", path_, msg));
      }
      // An empty piece would mean the end of the stream to the caller, so a turn without output,
      // such as one that read only header bytes, goes round again. The pointer is valid until the
      // next call.
      if (got > 0) return std::pair<const void*, size_t>{out_.data(), got};
    }
  }

  const std::string& path() const { return path_; }
  // Set by readCallback and preferred by TarReader::error(), so that a read or gzip error does not
  // get lost behind libarchive's own message.
  std::optional<Error> error;

 private:
  Status fill() {
    for (;;) {
      ssize_t n = ::read(fd_.get(), in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError(errno, "read", path_));
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(n);
      return {};
    }
  }

  std::string path_;
  base::UniqueFd fd_;
  std::vector<unsigned char> in_, out_;
  z_stream zs_{};
  bool init_ = false;
  // Starts as true because open() leaves the stream ready for the first member.
  bool inMember_ = true;
  bool finished_ = false;
};

// Bridges next() to libarchive: a size of 0 is the end of the input and -1 an error. libarchive
// reads from the returned buffer directly and asks for the next piece when it is done with it.
la_ssize_t readCallback(archive* a, void* data, const void** buf) {
  auto* src = static_cast<GzipSource*>(data);
  auto piece = src->next();
  if (!piece) {
    src->error = piece.error();
    archive_set_error(a, EINVAL, "%s", piece.error().what());
    return -1;
  }
  *buf = piece->first;
  return static_cast<la_ssize_t>(piece->second);
}

// libarchive's tar reader on the inflated stream.
class TarReader {
 public:
  explicit TarReader(const std::string& path) : src_(path) {}
  ~TarReader() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // libarchive keeps the address of src_, which is why the class is not copyable. No libarchive
  // filter is enabled, as the data arrives already inflated.
  Status open() {
    if (auto s = src_.open(); !s) return s;
    a_ = archive_read_new();
    if (a_ == nullptr || archive_read_support_format_tar(a_) != ARCHIVE_OK ||
        archive_read_open(a_, &src_, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
      return Fail(error());
    }
    return {};
  }
  archive* get() const { return a_; }

  // Reads the gzip stream to its end after the tar end marker, so that its
  // CRC and length are checked and nothing follows unread.
  Status drain() {
    for (;;) {
      auto piece = src_.next();
      if (!piece) return Fail(piece.error());
      if (piece->second == 0) return {};
    }
  }

  // Works before open() has succeeded too, when a_ may still be null.
  Error error() const {
    if (src_.error) return *src_.error;
    const char* msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
    return Errorf("lendo {}: {}", src_.path(), msg != nullptr ? msg : "archive invalido");
  }

  // The next entry and its name checked against `dest`; null at the end.
  Result<archive_entry*> next(const std::string& dest, std::string& target, std::string& name) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    // Warnings lie above this limit and the entry is still used; a failed or fatal result stops
    // the reading.
    if (rc < ARCHIVE_WARN) return Fail(error());
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return Fail(Errorf("lendo {}: nome de entrada invalido", src_.path()));
    name = raw;
    // The slash at the end matters: with dest "/srv/out" the name "../out2/f" resolves to
    // "/srv/out2/f", which begins with "/srv/out" but not with "/srv/out/" and is refused. A name
    // such as "/etc/x" is joined below dest and stays inside.
    const std::string inside = dest == "/" ? dest : dest + "/";
    target = cleanPath(dest + "/" + name);
    if (target != dest && target.rfind(inside, 0) != 0) return Fail(Errorf("path traversal detectado: {}", name));
    return e;
  }

 private:
  GzipSource src_;
  archive* a_ = nullptr;
};

// Restores content and permission bits of one regular file; owner and time are not applied. done
// runs on across files, so progress reports the total.
Status extractFile(TarReader& r, archive_entry* e, const std::string& target, std::vector<char>& buf, uint64_t& done,
                   const Progress& progress) {
  // The parent may have no entry of its own, or one that comes later, so it is created here, for
  // the owner only.
  if (auto s = base::MkdirAll(base::DirName(target), 0700); !s) return s;
  // Drops setuid, setgid and sticky bits, which the archive may carry.
  mode_t mode = archive_entry_perm(e) & 0777;
  // Created with 0600 and given its own mode after the last write, so nobody else can open a file
  // by its mode while it is being filled. O_NOFOLLOW refuses a link standing under the target
  // name.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(ErrnoError(errno, "open", target));
  for (;;) {
    if (InterruptGuard::Received() != 0) return InterruptGuard::Check();
    la_ssize_t n = archive_read_data(r.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return Fail(r.error());
    if (auto s = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target); !s) return s;
    done += static_cast<uint64_t>(n);
    if (progress) progress(done);
  }
  if (::fchmod(out.get(), mode) != 0) return Fail(ErrnoError(errno, "chmod", target));
  return out.Close(target);
}

}  // namespace

// Extracts entry by entry in archive order. The checksum is verified at the end, so files are
// already written when a damaged archive is reported, and they stay in the destination after an
// error.
Status extractTarGz(const std::string& archivePath, const std::string& destDir, const Progress& progress) {
  TarReader r(archivePath);
  if (auto s = r.open(); !s) return s;
  const std::string dest = cleanPath(destDir);
  std::vector<char> buf(kChunk);
  uint64_t done = 0;
  for (;;) {
    std::string target, name;
    auto e = r.next(dest, target, name);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    // Tested before the type, since a hard link entry can also present itself as a regular file.
    if (archive_entry_hardlink(*e) != nullptr) continue;  // links are not restored
    switch (archive_entry_filetype(*e)) {
      case AE_IFREG:
        if (auto s = extractFile(r, *e, target, buf, done, progress); !s) return s;
        break;
      case AE_IFDIR:
        // The owner bits are added so that entries inside can still be written: a directory stored
        // as 0550 is created with 0750.
        if (auto s = base::MkdirAll(target, (archive_entry_perm(*e) & 0777) | 0700); !s) return s;
        break;
      default: break;  // symbolic links, devices, pipes
    }
  }
  return r.drain();
}

// Reads the whole archive without writing anything: it requires one common top directory, hashes
// the regular files and keeps the text of the one named finalName. That file is left out of
// scan.files, just as the writer leaves it out of its digests.
Result<ArchiveScan> scanTarGz(const std::string& archivePath, const std::string& finalName, const Progress& progress) {
  TarReader r(archivePath);
  if (auto s = r.open(); !s) return Fail(s.error());
  // A made-up root, so that next() applies the same name check as for an extraction.
  const std::string dest = "/x";
  ArchiveScan scan;
  std::vector<char> buf(kChunk);
  uint64_t done = 0;
  for (;;) {
    std::string target, name;
    auto e = r.next(dest, target, name);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    ++scan.entries;
    // "/x/top/etc/a" gives rel "top/etc/a", top "top" and inner "etc/a". The entry for the top
    // directory itself has an empty inner and is not listed in dirs.
    std::string rel = target.size() > dest.size() ? target.substr(dest.size() + 1) : "";
    auto slash = rel.find('/');
    std::string top = rel.substr(0, slash);
    if (scan.top.empty()) scan.top = top;
    if (top != scan.top) return Fail(Errorf("lendo {}: entrada fora do diretorio {}: {}", archivePath, scan.top, name));
    std::string inner = slash == std::string::npos ? "" : rel.substr(slash + 1);
    if (archive_entry_hardlink(*e) == nullptr && archive_entry_filetype(*e) == AE_IFDIR && !inner.empty()) {
      scan.dirs.push_back(inner);
    }
    // Links and special files count as entries but have no digest, matching what an extraction
    // would restore.
    if (archive_entry_hardlink(*e) != nullptr || archive_entry_filetype(*e) != AE_IFREG) continue;
    bool keep = inner == finalName;
    Sha256 sha;
    std::string text;
    uint64_t size = 0;
    for (;;) {
      if (InterruptGuard::Received() != 0) return Fail(InterruptGuard::Check().error());
      la_ssize_t n = archive_read_data(r.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Fail(r.error());
      sha.update(buf.data(), static_cast<size_t>(n));
      // Appending stops once 16 MiB are held, which bounds the memory used, while the size keeps
      // counting.
      if (keep && text.size() < (16u << 20)) text.append(buf.data(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
      done += static_cast<uint64_t>(n);
      if (progress) progress(done);
    }
    if (keep) {
      scan.final = std::move(text);
      scan.total_bytes += size;
      continue;
    }
    auto hex = sha.hex();
    if (!hex) return Fail(hex.error());
    scan.files.push_back({inner, size, *hex});
    scan.total_bytes += size;
  }
  if (auto s = r.drain(); !s) return Fail(s.error());
  if (scan.entries == 0) return Fail(Errorf("lendo {}: archive vazio", archivePath));
  return scan;
}

// Fetches the text of one file directly below the top directory, without hashing the others. The
// result is empty, not an error, when no such file exists.
Result<std::optional<std::string>> readFinalTarGz(const std::string& archivePath, const std::string& finalName) {
  TarReader r(archivePath);
  if (auto s = r.open(); !s) return Fail(s.error());
  const std::string dest = "/x";
  std::string top;
  std::optional<std::string> text;
  std::vector<char> buf(kChunk);
  for (;;) {
    std::string target, name;
    auto e = r.next(dest, target, name);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    std::string rel = target.size() > dest.size() ? target.substr(dest.size() + 1) : "";
    auto slash = rel.find('/');
    if (top.empty()) top = rel.substr(0, slash);
    if (rel.substr(0, slash) != top)
      return Fail(Errorf("lendo {}: entrada fora do diretorio {}: {}", archivePath, top, name));
    bool wanted = slash != std::string::npos && rel.substr(slash + 1) == finalName &&
                  archive_entry_hardlink(*e) == nullptr && archive_entry_filetype(*e) == AE_IFREG;
    if (!wanted) continue;  // the reader skips the data of an entry not read
    std::string t;
    for (;;) {
      if (InterruptGuard::Received() != 0) return Fail(InterruptGuard::Check().error());
      la_ssize_t n = archive_read_data(r.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Fail(r.error());
      // Tested before appending, so exactly 16 MiB is still accepted and the first byte beyond it
      // is an error.
      if (t.size() + static_cast<size_t>(n) > (16u << 20))
        return Fail(Errorf("lendo {}: {} grande demais", archivePath, finalName));
      t.append(buf.data(), static_cast<size_t>(n));
    }
    // The loop continues to the end of the archive, so the remaining names are checked too, and of
    // several entries with this name the last one counts.
    text = std::move(t);
  }
  // The text is returned only after the CRC over the whole stream has matched.
  if (auto s = r.drain(); !s) return Fail(s.error());
  return text;
}

}  // namespace qor::backup
