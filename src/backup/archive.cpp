#include "backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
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

void putString(char* field, size_t len, std::string_view s) {
  std::memcpy(field, s.data(), std::min(len, s.size()));
}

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
  std::memcpy(b + 257, "ustar\0" "00", 8);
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

// Tar stream written through libarchive's gzip compressor.
class TarGzWriter {
 public:
  TarGzWriter(int fd, std::string path) : path_(std::move(path)) {
    a_ = archive_write_new();
    ok_ = a_ != nullptr && archive_write_set_format_raw(a_) == ARCHIVE_OK &&
          archive_write_add_filter_gzip(a_) == ARCHIVE_OK &&
          archive_write_set_bytes_per_block(a_, 1 << 16) == ARCHIVE_OK &&
          archive_write_set_bytes_in_last_block(a_, 1) == ARCHIVE_OK && archive_write_open_fd(a_, fd) == ARCHIVE_OK;
    if (ok_) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, "data");
      archive_entry_set_filetype(e, AE_IFREG);
      ok_ = archive_write_header(a_, e) == ARCHIVE_OK;
      archive_entry_free(e);
    }
  }
  ~TarGzWriter() {
    if (a_ != nullptr) archive_write_free(a_);
  }

  Status started() const { return ok_ ? Status{} : Fail(libError("gzip")); }

  Status write(const char* p, size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_, p, n);
      if (w <= 0) return Fail(libError("write"));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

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
    if (archive_write_close(a_) != ARCHIVE_OK) return Fail(libError("close"));
    return {};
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

  Error libError(std::string_view op) const {
    const char* msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
    return Errorf("{} {}: {}", op, path_, msg != nullptr ? msg : "erro de compressao");
  }

  archive* a_ = nullptr;
  bool ok_ = false;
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
  h.mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
  h.uname = names.user(st.st_uid);
  h.gname = names.group(st.st_gid);
  return h;
}

// Streams one regular file after its header; the header's size must match
// what is read, or the archive would be corrupt.
Status writeFile(TarGzWriter& w, const std::string& path, const std::string& name, NameCache& names,
                 std::vector<char>& buf) {
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  HeaderFields h = fieldsOf(st, name, names);
  if (auto s = w.header(h); !s) return s;
  uint64_t left = h.size;
  while (left > 0) {
    ssize_t n = ::read(in.get(), buf.data(), std::min<uint64_t>(buf.size(), left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    if (n == 0) return Fail(Errorf("arquivo alterado durante a leitura: {}", path));
    if (auto s = w.write(buf.data(), static_cast<size_t>(n)); !s) return s;
    left -= static_cast<uint64_t>(n);
  }
  char extra;
  if (::read(in.get(), &extra, 1) > 0) return Fail(Errorf("arquivo alterado durante a leitura: {}", path));
  return w.pad(h.size);
}

Status writeTree(TarGzWriter& w, const std::string& srcDir, const std::string& prefix) {
  NameCache names;
  std::vector<char> buf(kChunk);
  return base::WalkTree(srcDir, [&](const base::WalkEntry& e) -> Status {
    std::string name = e.rel.empty() ? prefix : prefix + "/" + e.rel;
    if (S_ISDIR(e.st.st_mode)) return w.header(fieldsOf(e.st, name, names));
    if (S_ISREG(e.st.st_mode)) return writeFile(w, e.path, name, names, buf);
    // Only directories and regular files belong in the archive; a link
    // without its target or a device node would restore as nothing useful.
    log::Warn("entrada ignorada no archive", {{"path", e.path}});
    return {};
  });
}

}  // namespace

Status createTarGz(const std::string& archivePath, const std::string& srcDir, const std::string& prefix,
                   mode_t mode) {
  std::string dir = base::DirName(archivePath);
  std::string tmp = base::JoinPath(dir, "." + base::BaseName(archivePath) + ".XXXXXX");
  base::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out.valid()) return Fail(ErrnoError(errno, "open", archivePath));
  bool done = false;
  struct Cleanup {
    const std::string& tmp;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, done};

  if (::fchmod(out.get(), mode) != 0) return Fail(ErrnoError(errno, "chmod", tmp));
  {
    TarGzWriter w(out.get(), archivePath);
    if (auto s = w.started(); !s) return s;
    if (auto s = writeTree(w, srcDir, prefix); !s) return s;
    if (auto s = w.finish(); !s) return s;
  }
  // On disk before it gets its final name: a crash must not leave an empty
  // or partial file that looks like an archive.
  if (::fsync(out.get()) != 0) return Fail(ErrnoError(errno, "sync", tmp));
  if (auto s = out.Close(tmp); !s) return s;
  if (::rename(tmp.c_str(), archivePath.c_str()) != 0) return Fail(ErrnoError(errno, "rename", archivePath));
  done = true;
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
  return {};
}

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

namespace {

struct Reader {
  archive* a = archive_read_new();
  ~Reader() {
    if (a != nullptr) archive_read_free(a);
  }
  Error error(std::string_view archivePath) const {
    const char* msg = archive_error_string(a);
    return Errorf("lendo {}: {}", archivePath, msg != nullptr ? msg : "archive invalido");
  }
};

Status extractFile(archive* a, const std::string& target, std::vector<char>& buf, std::string_view archivePath) {
  if (auto s = base::MkdirAll(base::DirName(target), 0755); !s) return s;
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return Fail(ErrnoError(errno, "open", target));
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      const char* msg = archive_error_string(a);
      return Fail(Errorf("lendo {}: {}", archivePath, msg != nullptr ? msg : "dados invalidos"));
    }
    if (auto s = base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), target); !s) return s;
  }
  return out.Close(target);
}

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destDir) {
  base::UniqueFd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(ErrnoError(errno, "open", archivePath));
  Reader r;
  if (r.a == nullptr || archive_read_support_filter_gzip(r.a) != ARCHIVE_OK ||
      archive_read_support_format_tar(r.a) != ARCHIVE_OK || archive_read_open_fd(r.a, in.get(), 1 << 16) != ARCHIVE_OK) {
    return Fail(r.error(archivePath));
  }
  const std::string dest = cleanPath(destDir);
  const std::string inside = dest == "/" ? dest : dest + "/";
  std::vector<char> buf(kChunk);
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(r.error(archivePath));
    if (first) {
      // A plain tar would be read as well; a backup is always compressed.
      if (archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP) {
        return Fail(Errorf("lendo {}: gzip: cabecalho invalido", archivePath));
      }
      first = false;
    }
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return Fail(Errorf("lendo {}: nome de entrada invalido", archivePath));
    std::string name = raw;
    std::string target = cleanPath(dest + "/" + name);
    if (target != dest && target.rfind(inside, 0) != 0) return Fail(Errorf("path traversal detectado: {}", name));

    if (archive_entry_hardlink(e) != nullptr) continue;  // links are not restored
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        if (auto s = extractFile(r.a, target, buf, archivePath); !s) return s;
        break;
      case AE_IFDIR:
        if (auto s = base::MkdirAll(target, archive_entry_perm(e) & 0777); !s) return s;
        break;
      default:
        break;  // symbolic links, devices, pipes
    }
  }
  if (first && archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP) {
    return Fail(Errorf("lendo {}: gzip: cabecalho invalido", archivePath));
  }
  return {};
}

}  // namespace qor::backup
