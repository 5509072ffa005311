#include "backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backup/interrupt.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"

namespace qor::backup {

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

const Error& ArchiveChanged() {
  static const Error e("o archive mudou depois da verificacao");
  return e;
}

Result<ArchiveFile> ArchiveFile::Open(const std::string& path, bool follow_link) {
  ArchiveFile f;
  f.path_ = path;
  // Non-blocking so that a pipe under the name cannot hold the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  f.fd_.reset(::open(path.c_str(), flags));
  if (!f.fd_.valid()) {
    if (errno == ELOOP && !follow_link) return Fail(Errorf("{} e um link simbolico", path));
    return Fail(ErrnoError(errno, "open", path));
  }
  if (::fstat(f.fd_.get(), &f.st_) != 0) return Fail(ErrnoError(errno, "stat", path));
  if (!S_ISREG(f.st_.st_mode)) return Fail(Errorf("{} nao e um arquivo regular", path));
  int fl = ::fcntl(f.fd_.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(f.fd_.get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

namespace {

// The gzip file inflated here (CRC and length of every member checked) and
// handed to libarchive's tar reader as plain tar. Reads with pread from the
// first byte, whatever else reads the same descriptor.
class GzipSource {
 public:
  explicit GzipSource(const ArchiveFile& file) : fd_(file.fd()), path_(file.path()), in_(1 << 16), out_(1 << 18) {}
  ~GzipSource() {
    if (init_) inflateEnd(&zs_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Status open() {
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
      ssize_t n = ::pread(fd_, in_.data(), in_.size(), offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError(errno, "read", path_));
      offset_ += n;
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(n);
      return {};
    }
  }

  int fd_;
  std::string path_;
  off_t offset_ = 0;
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

// One entry as the tar reader gives it, its name checked.
struct Entry {
  archive_entry* e = nullptr;
  std::string name;    // as archived
  std::string target;  // below the destination
  std::string top;     // the first name element
  std::string inner;   // the name below `top`; empty for `top` itself
  bool regular() const { return archive_entry_hardlink(e) == nullptr && archive_entry_filetype(e) == AE_IFREG; }
  bool directory() const { return archive_entry_hardlink(e) == nullptr && archive_entry_filetype(e) == AE_IFDIR; }
};

// libarchive's tar reader on the inflated stream.
class TarReader {
 public:
  explicit TarReader(const ArchiveFile& file) : src_(file) {}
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

  // The next entry with its name checked against `dest`; false at the end.
  // No member is sparse; with `oneTop` every entry lies below one top
  // directory.
  Result<bool> next(const std::string& dest, Entry& out, bool oneTop) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) return Fail(error());
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return Fail(Errorf("lendo {}: nome de entrada invalido", src_.path()));
    out.e = e;
    out.name = raw;
    const std::string inside = dest == "/" ? dest : dest + "/";
    out.target = cleanPath(dest + "/" + out.name);
    if (out.target != dest && out.target.rfind(inside, 0) != 0) {
      return Fail(Errorf("path traversal detectado: {}", out.name));
    }
    std::string rel = out.target.size() > dest.size() ? out.target.substr(dest.size() + 1) : "";
    auto slash = rel.find('/');
    std::string top = rel.substr(0, slash);
    if (top_.empty()) top_ = top;
    if (oneTop && top != top_)
      return Fail(Errorf("lendo {}: entrada fora do diretorio {}: {}", src_.path(), top_, out.name));
    out.top = top;
    out.inner = slash == std::string::npos ? "" : rel.substr(slash + 1);
    if (archive_entry_sparse_count(e) > 0) return Fail(sparse(out.name));
    return true;
  }

  // Reads the data of the current member, giving each piece to `take`. The
  // member may not hold holes (a sparse member) nor more bytes than its
  // header declares.
  Status data(const Entry& en, const std::function<Status(const char*, size_t)>& take) {
    const bool declared = archive_entry_size_is_set(en.e) != 0;
    const uint64_t size = declared ? static_cast<uint64_t>(archive_entry_size(en.e)) : 0;
    uint64_t got = 0;
    for (;;) {
      if (InterruptGuard::Received() != 0) return InterruptGuard::Check();
      const void* buf = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a_, &buf, &n, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Fail(error());
      // A block that does not start where the last one ended skips a hole.
      if (offset < 0 || static_cast<uint64_t>(offset) != got) return Fail(sparse(en.name));
      if (declared && n > size - got) return Fail(sparse(en.name));
      if (n == 0) continue;
      if (auto s = take(static_cast<const char*>(buf), n); !s) return s;
      got += n;
    }
    if (declared && got != size) return Fail(sparse(en.name));
    return {};
  }

 private:
  Error sparse(const std::string& name) const {
    return Errorf("lendo {}: membro esparso ou incompleto recusado: {}", src_.path(), name);
  }

  GzipSource src_;
  archive* a_ = nullptr;
  std::string top_;
};

// Digest of one member's data, read through `r`, also kept as text (up to
// `keepUpTo` bytes) when `text` is given and handed to `also` when set.
Result<FileDigest> digestMember(TarReader& r, const Entry& en, uint64_t& done, const Progress& progress,
                                std::string* text, size_t keepUpTo,
                                const std::function<Status(const char*, size_t)>& also = {}) {
  base::Sha256 sha;
  uint64_t size = 0;
  auto s = r.data(en, [&](const char* p, size_t n) -> Status {
    sha.Update(p, n);
    if (text != nullptr) {
      if (text->size() + n > keepUpTo) return Fail(Errorf("{} grande demais", en.name));
      text->append(p, n);
    }
    if (also) {
      if (auto st = also(p, n); !st) return st;
    }
    size += n;
    done += n;
    if (progress) progress(done);
    return {};
  });
  if (!s) return Fail(s.error());
  auto hex = sha.HexDigest();
  if (!hex) return Fail(hex.error());
  return FileDigest{en.inner, size, *hex};
}

constexpr size_t kFinalLimit = 16u << 20;

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destDir, const Progress& progress) {
  auto file = ArchiveFile::Open(archivePath);
  if (!file) return Fail(file.error());
  return extractTarGz(*file, destDir, nullptr, progress);
}

Status extractTarGz(const ArchiveFile& archive, const std::string& destDir, const ArchiveScan* expect,
                    const Progress& progress) {
  TarReader r(archive);
  if (auto s = r.open(); !s) return s;
  const std::string dest = cleanPath(destDir);
  uint64_t done = 0;
  size_t nextFile = 0;
  bool finalSeen = false;
  std::vector<std::string> dirs;
  const auto changed = [&archive](const std::string& what) {
    return Fail(Wrapf(ArchiveChanged(), "{}: {}: ", archive.path(), what));
  };
  for (;;) {
    Entry en;
    auto more = r.next(dest, en, expect != nullptr);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (expect != nullptr && en.top != expect->top) return changed(en.name);
    if (en.directory()) {
      if (!en.inner.empty()) dirs.push_back(en.inner);
      if (auto s = base::MkdirAll(en.target, (archive_entry_perm(en.e) & 0777) | 0700); !s) return s;
      continue;
    }
    if (!en.regular()) continue;  // links, devices, pipes are not restored

    // With an expectation: the member is the next file scanned (or the
    // final text where the scan met it), and may not grow past the size
    // scanned.
    uint64_t limit = UINT64_MAX;
    const FileDigest* want = nullptr;
    bool isFinal = false;
    if (expect != nullptr) {
      if (expect->final && !finalSeen && nextFile == expect->final_index && en.inner == expect->final_name) {
        isFinal = true;
        finalSeen = true;
        limit = expect->final->size();
      } else if (nextFile < expect->files.size() && expect->files[nextFile].name == en.inner) {
        want = &expect->files[nextFile++];
        limit = want->size;
      } else {
        return changed(en.name);
      }
    }
    if (auto s = base::MkdirAll(base::DirName(en.target), 0700); !s) return s;
    // The extraction directory is private and fresh: a name met twice is
    // the archive's own doing, never a planted link. What lands here is
    // staging, read back and copied into place by the restore; the member's
    // mode is set on this descriptor before any byte goes in.
    base::UniqueFd out(::open(en.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return Fail(ErrnoError(errno, "open", en.target));
    if (::fchmod(out.get(), archive_entry_perm(en.e) & 0777) != 0) return Fail(ErrnoError(errno, "chmod", en.target));
    std::string finalText;
    uint64_t written = 0;
    bool grew = false;
    auto got = digestMember(r, en, done, progress, isFinal ? &finalText : nullptr, kFinalLimit,
                            [&](const char* p, size_t n) -> Status {
                              // Stop as soon as the member is larger than checked.
                              if (n > limit - written) {
                                grew = true;
                                return Fail(ArchiveChanged());
                              }
                              written += n;
                              return base::WriteAll(out.get(), std::string_view(p, n), en.target);
                            });
    if (grew) return changed(en.name);
    if (!got) return Fail(got.error());
    if (want != nullptr && (got->size != want->size || got->sha256 != want->sha256)) return changed(en.name);
    if (isFinal && finalText != *expect->final) return changed(en.name);
    if (auto s = out.Close(en.target); !s) return s;
  }
  if (auto s = r.drain(); !s) return s;
  if (expect != nullptr) {
    if (nextFile != expect->files.size() || expect->final.has_value() != finalSeen) return changed("arquivos ausentes");
    if (dirs != expect->dirs) return changed("diretorios diferentes");
  }
  return {};
}

Result<ArchiveScan> scanTarGz(const std::string& archivePath, const std::string& finalName, const Progress& progress) {
  auto file = ArchiveFile::Open(archivePath);
  if (!file) return Fail(file.error());
  return scanTarGz(*file, finalName, progress);
}

Result<ArchiveScan> scanTarGz(const ArchiveFile& archive, const std::string& finalName, const Progress& progress) {
  TarReader r(archive);
  if (auto s = r.open(); !s) return Fail(s.error());
  const std::string dest = "/x";
  ArchiveScan scan;
  uint64_t done = 0;
  for (;;) {
    Entry en;
    auto more = r.next(dest, en, true);
    if (!more) return Fail(more.error());
    if (!*more) break;
    ++scan.entries;
    if (scan.top.empty()) scan.top = en.top;
    if (en.directory() && !en.inner.empty()) scan.dirs.push_back(en.inner);
    if (!en.regular()) continue;
    bool keep = en.inner == finalName;
    if (keep && scan.final) return Fail(Errorf("lendo {}: {} repetido", archive.path(), en.name));
    std::string text;
    auto got = digestMember(r, en, done, progress, keep ? &text : nullptr, kFinalLimit);
    if (!got) return Fail(got.error());
    scan.total_bytes += got->size;
    if (keep) {
      scan.final = std::move(text);
      scan.final_name = finalName;
      scan.final_index = scan.files.size();
      continue;
    }
    scan.files.push_back(std::move(*got));
  }
  if (auto s = r.drain(); !s) return Fail(s.error());
  if (scan.entries == 0) return Fail(Errorf("lendo {}: archive vazio", archive.path()));
  return scan;
}

}  // namespace qor::backup
