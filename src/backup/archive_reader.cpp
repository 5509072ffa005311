#include "backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "backup/interrupt.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"

namespace qor::backup {

namespace {

constexpr size_t kChunk = 1 << 20;

}  // namespace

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
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail(Errorf("lendo {}: gzip: falha ao iniciar", path_));
    init_ = true;
    if (auto s = fill(); !s) return s;
    if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) {
      return Fail(Errorf("lendo {}: gzip: cabecalho invalido", path_));
    }
    return {};
  }

  // The next piece of tar data; empty at the end of the stream.
  Result<std::pair<const void*, size_t>> next() {
    if (finished_) return std::pair<const void*, size_t>{nullptr, 0};
    for (;;) {
      if (zs_.avail_in == 0) {
        if (auto s = fill(); !s) return Fail(s.error());
        if (zs_.avail_in == 0) {
          if (inMember_) return Fail(Errorf("lendo {}: gzip: fim inesperado do arquivo", path_));
          finished_ = true;
          return std::pair<const void*, size_t>{nullptr, 0};
        }
      }
      if (!inMember_) {
        // After a member: another one, or zero bytes of padding to the end.
        if (zs_.next_in[0] == 0) {
          for (uInt i = 0; i < zs_.avail_in; ++i) {
            if (zs_.next_in[i] != 0) return Fail(Errorf("lendo {}: gzip: dados invalidos apos o fim", path_));
          }
          zs_.avail_in = 0;
          continue;
        }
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
      if (got > 0) return std::pair<const void*, size_t>{out_.data(), got};
    }
  }

  const std::string& path() const { return path_; }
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
  bool inMember_ = true;
  bool finished_ = false;
};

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
    if (rc < ARCHIVE_WARN) return Fail(error());
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return Fail(Errorf("lendo {}: nome de entrada invalido", src_.path()));
    name = raw;
    const std::string inside = dest == "/" ? dest : dest + "/";
    target = cleanPath(dest + "/" + name);
    if (target != dest && target.rfind(inside, 0) != 0) return Fail(Errorf("path traversal detectado: {}", name));
    return e;
  }

 private:
  GzipSource src_;
  archive* a_ = nullptr;
};

Status extractFile(TarReader& r, archive_entry* e, const std::string& target, std::vector<char>& buf, uint64_t& done,
                   const Progress& progress) {
  if (auto s = base::MkdirAll(base::DirName(target), 0700); !s) return s;
  mode_t mode = archive_entry_perm(e) & 0777;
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
    if (archive_entry_hardlink(*e) != nullptr) continue;  // links are not restored
    switch (archive_entry_filetype(*e)) {
      case AE_IFREG:
        if (auto s = extractFile(r, *e, target, buf, done, progress); !s) return s;
        break;
      case AE_IFDIR:
        if (auto s = base::MkdirAll(target, (archive_entry_perm(*e) & 0777) | 0700); !s) return s;
        break;
      default: break;  // symbolic links, devices, pipes
    }
  }
  return r.drain();
}

Result<ArchiveScan> scanTarGz(const std::string& archivePath, const std::string& finalName, const Progress& progress) {
  TarReader r(archivePath);
  if (auto s = r.open(); !s) return Fail(s.error());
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
    std::string rel = target.size() > dest.size() ? target.substr(dest.size() + 1) : "";
    auto slash = rel.find('/');
    std::string top = rel.substr(0, slash);
    if (scan.top.empty()) scan.top = top;
    if (top != scan.top) return Fail(Errorf("lendo {}: entrada fora do diretorio {}: {}", archivePath, scan.top, name));
    std::string inner = slash == std::string::npos ? "" : rel.substr(slash + 1);
    if (archive_entry_hardlink(*e) == nullptr && archive_entry_filetype(*e) == AE_IFDIR && !inner.empty()) {
      scan.dirs.push_back(inner);
    }
    if (archive_entry_hardlink(*e) != nullptr || archive_entry_filetype(*e) != AE_IFREG) continue;
    bool keep = inner == finalName;
    base::Sha256 sha;
    std::string text;
    uint64_t size = 0;
    for (;;) {
      if (InterruptGuard::Received() != 0) return Fail(InterruptGuard::Check().error());
      la_ssize_t n = archive_read_data(r.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Fail(r.error());
      sha.Update(buf.data(), static_cast<size_t>(n));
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
    auto hex = sha.HexDigest();
    if (!hex) return Fail(hex.error());
    scan.files.push_back({inner, size, *hex});
    scan.total_bytes += size;
  }
  if (auto s = r.drain(); !s) return Fail(s.error());
  if (scan.entries == 0) return Fail(Errorf("lendo {}: archive vazio", archivePath));
  return scan;
}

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
      if (t.size() + static_cast<size_t>(n) > (16u << 20))
        return Fail(Errorf("lendo {}: {} grande demais", archivePath, finalName));
      t.append(buf.data(), static_cast<size_t>(n));
    }
    text = std::move(t);
  }
  if (auto s = r.drain(); !s) return Fail(s.error());
  return text;
}

}  // namespace qor::backup
