// The archive writer: ustar headers written here, a pax extended header in
// front only where ustar cannot hold a value, the stream compressed by
// ParallelGzip.
//
// Written by hand rather than with libarchive's restricted pax format
// (archive_write_set_format_pax_restricted, libarchive 3.6.2), which was
// tried fed through ParallelGzip by its write callback: its pax writer
// always appends "/" to a directory's name ("Ensure a trailing '/'. Modify
// the original entry"), and no option turns that off. Our archives' names
// carry no trailing slash, directories being marked by their entry type, and
// `tar -tzf` of a backup would list every directory otherwise than the
// archives earlier versions wrote. Its pax header entries are also named
// "<dir>/PaxHeader/<file>" rather than GNU tar's "<dir>/PaxHeaders/<file>".
// Speed and size were no reason either way: on a 61 MiB tree of mixed files
// (farm-bench, 3 paired runs) it took 1.04 times our CPU time, and its
// archive was 52 bytes larger. The code it would have saved is the header
// packing below (about 150 lines); the writer members it would add to the
// static binary are about 26 KB.

#include "backup/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "backup/interrupt.hpp"
#include "backup/parallel_gzip.hpp"
#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/userdb.hpp"

namespace qor::backup {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kChunk = 1 << 20;

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || c == 0) return false;
  }
  return true;
}

// `len - 1` octal digits and a NUL, as ustar numeric fields are written.
void putOctal(char* field, size_t len, uint64_t v) {
  std::memset(field, '0', len - 1);
  field[len - 1] = '\0';
  for (size_t i = len - 1; i-- > 0 && v != 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

bool fitsOctal(uint64_t v, size_t len) { return v < (uint64_t{1} << (3 * (len - 1))); }

void putString(char* field, size_t len, std::string_view s) { std::memcpy(field, s.data(), std::min(len, s.size())); }

// Splits a long ASCII name into ustar's prefix (<= 155) and name (<= 100) at a slash.
bool splitUSTAR(const std::string& name, std::string& prefix, std::string& suffix) {
  size_t length = name.size();
  if (length <= 100 || !isASCII(name)) return false;
  if (length > 156) length = 156;
  auto i = name.rfind('/', length - 1);
  if (i == std::string::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen == 0 || nlen > 100 || i > 155) return false;
  prefix = name.substr(0, i);
  suffix = name.substr(i + 1);
  return true;
}

// One pax record: "<len> key=value\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t base = key.size() + value.size() + 3;  // blank, '=', newline
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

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

void fillHeader(char* b, const HeaderFields& h, const std::string& name, const std::string& prefix) {
  std::memset(b, 0, kBlock);
  putString(b, 100, name);
  putOctal(b + 100, 8, h.mode);
  putOctal(b + 108, 8, fitsOctal(h.uid, 8) ? h.uid : 0);
  putOctal(b + 116, 8, fitsOctal(h.gid, 8) ? h.gid : 0);
  putOctal(b + 124, 12, fitsOctal(h.size, 12) ? h.size : 0);
  putOctal(b + 136, 12, h.mtime >= 0 && fitsOctal(static_cast<uint64_t>(h.mtime), 12) ? h.mtime : 0);
  b[156] = h.type;
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  if (isASCII(h.uname)) putString(b + 265, 32, h.uname);
  if (isASCII(h.gname)) putString(b + 297, 32, h.gname);
  putOctal(b + 329, 8, 0);
  putOctal(b + 337, 8, 0);
  putString(b + 345, 155, prefix);
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  putOctal(b + 148, 7, sum);  // six digits, NUL, and the blank left in place
}

// Tar stream written through the parallel gzip compressor.
class TarGzWriter {
 public:
  TarGzWriter(int fd, std::string path, unsigned threads, base::Sha256* sha)
      : gz_(fd, path, threads, sha), path_(std::move(path)) {}

  Status write(const char* p, size_t n) { return gz_.write(p, n); }
  ParallelGzip& gzip() { return gz_; }

  Status pad(uint64_t size) {
    static const char zeros[kBlock] = {};
    size_t rest = size % kBlock;
    return rest == 0 ? Status{} : write(zeros, kBlock - rest);
  }

  Status header(const HeaderFields& h) {
    std::string records;
    std::string name = h.name, prefix;
    if (name.size() > 100 || !isASCII(name)) {
      if (!splitUSTAR(h.name, prefix, name)) {
        records += paxRecord("path", h.name);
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

  Status finish() {
    static const char zeros[2 * kBlock] = {};
    if (auto s = write(zeros, sizeof zeros); !s) return s;
    return gz_.finish();
  }

 private:
  // GNU tar's placement of the extended header: <dir>/PaxHeaders/<file>,
  // kept ASCII and within the name field.
  static std::string paxName(const std::string& name) {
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

HeaderFields fieldsOf(const struct stat& st, const std::string& name, NameCache& names) {
  HeaderFields h;
  h.name = name;
  h.type = S_ISDIR(st.st_mode) ? '5' : '0';
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // Whole seconds, never later than the file's own time: a rounded-up time
  // would lie in the future for a file written a moment ago.
  h.mtime = st.st_mtim.tv_sec;
  h.uname = names.user(st.st_uid);
  h.gname = names.group(st.st_gid);
  return h;
}

struct WriteState {
  TarGzWriter& w;
  NameCache names;
  std::vector<char> buf = std::vector<char>(kChunk);
  std::vector<FileDigest> digests;
  std::vector<std::string> dirs;
  uint64_t entries = 0;
  uint64_t done = 0;
  const Progress& progress;
};

// Streams one regular file after its header; the header's size must match
// what is read, or the archive would be corrupt.
Status writeFile(WriteState& ws, const std::string& path, const std::string& name, const std::string& rel) {
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  HeaderFields h = fieldsOf(st, name, ws.names);
  if (auto s = ws.w.header(h); !s) return s;
  base::Sha256 sha;
  uint64_t left = h.size;
  while (left > 0) {
    if (InterruptGuard::Received() != 0) return InterruptGuard::Check();
    ssize_t n = ::read(in.get(), ws.buf.data(), std::min<uint64_t>(ws.buf.size(), left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    if (n == 0) return Fail(Errorf("arquivo alterado durante a leitura: {}", path));
    sha.Update(ws.buf.data(), static_cast<size_t>(n));
    if (auto s = ws.w.write(ws.buf.data(), static_cast<size_t>(n)); !s) return s;
    left -= static_cast<uint64_t>(n);
    ws.done += static_cast<uint64_t>(n);
    if (ws.progress) ws.progress(ws.done);
  }
  char extra;
  if (::read(in.get(), &extra, 1) > 0) return Fail(Errorf("arquivo alterado durante a leitura: {}", path));
  auto hex = sha.HexDigest();
  if (!hex) return Fail(hex.error());
  ws.digests.push_back({rel, h.size, *hex});
  return ws.w.pad(h.size);
}

Status writeTree(WriteState& ws, const std::string& srcDir, const std::string& prefix, const CreateOptions& opts) {
  return base::WalkTree(srcDir, [&](const base::WalkEntry& e) -> Status {
    std::string name = e.rel.empty() ? prefix : prefix + "/" + e.rel;
    if (S_ISDIR(e.st.st_mode)) {
      ++ws.entries;
      if (!e.rel.empty()) ws.dirs.push_back(e.rel);
      return ws.w.header(fieldsOf(e.st, name, ws.names));
    }
    if (S_ISREG(e.st.st_mode)) {
      ++ws.entries;
      return writeFile(ws, e.path, name, e.rel);
    }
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

Status writeFinal(WriteState& ws, const std::string& prefix, const CreateOptions& opts, std::string& text) {
  text = opts.final_text(ws.digests);
  ++ws.entries;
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

}  // namespace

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
  // The archive gets exactly its mode, and a link under its name is
  // replaced rather than followed.
  auto out = base::AtomicFile::Create(archivePath, opts.mode,
                                      {.keep_existing = false, .no_replace = opts.no_replace, .follow_link = false});
  if (!out) return Fail(out.error());
  ArchiveScan written;
  base::Sha256 sha;
  uint64_t size = 0;
  {
    TarGzWriter w(out->fd(), archivePath, opts.threads, opts.sum != nullptr ? &sha : nullptr);
    WriteState ws{.w = w, .progress = opts.progress};
    if (auto s = writeTree(ws, srcDir, prefix, opts); !s) return s;
    if (opts.final_text) {
      std::string text;
      if (auto s = writeFinal(ws, prefix, opts, text); !s) return s;
      written.final = std::move(text);
      written.final_name = opts.final_name;
      written.final_index = ws.digests.size();
    }
    if (auto s = w.finish(); !s) return s;
    size = w.gzip().written();
    written.top = prefix;
    for (const auto& f : ws.digests) written.total_bytes += f.size;
    if (written.final) written.total_bytes += written.final->size();
    written.files = std::move(ws.digests);
    written.dirs = std::move(ws.dirs);
    written.entries = ws.entries;
  }
  // A crash or a failure leaves no partial file that looks like an archive.
  if (auto s = out->Commit(); !s) {
    if (s.error().Is(base::FileExists())) return Fail(Wrapf(ArchiveExists(), "{}: ", archivePath));
    return s;
  }
  if (opts.written != nullptr) *opts.written = std::move(written);
  if (opts.sum != nullptr) {
    auto hex = sha.HexDigest();
    if (!hex) return Fail(hex.error());
    *opts.sum = {size, *hex};
  }
  return {};
}

}  // namespace qor::backup
