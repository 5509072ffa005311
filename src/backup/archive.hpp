#pragma once
// The tar-over-gzip archives of backups and support bundles.
//
// Writing: every entry name begins with a prefix (the archive's base name);
// the first entry is the prefix itself as a directory, the rest follow a
// depth-first walk with the names of each directory in bytewise order. Each
// header is a POSIX ustar header built from the entry's own metadata, with a
// pax extended header in front only when ustar cannot hold a value (a long or
// non-ASCII name, a large size or id). Names carry no trailing slash. The
// tar stream is compressed into one standard gzip member on all cores: the
// stream is cut into blocks that are deflated independently (each primed
// with the 32 KiB before it) and joined, as pigz does; gzip and GNU tar read
// it as any other.
//
// Reading: the gzip stream is inflated here, with its CRC and length checked;
// entries are unpacked below one directory; a name that would land outside it
// stops the extraction; links, devices and pipes are skipped. A sparse member
// is refused (nothing this tool writes has one, and a few KiB of archive may
// declare terabytes of holes), and no member yields more bytes than its header
// declares. An archive is opened once (ArchiveFile) and every read of it goes
// through that descriptor, so what was verified is what is extracted.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/copy.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace qor::backup {

// A regular file of an archive: its name below the prefix, size and SHA-256 (hex).
struct FileDigest {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

// Called now and then with the bytes of file data done so far.
using Progress = std::function<void(uint64_t done)>;

// What a full read of an archive found.
struct ArchiveScan {
  std::string top;                   // the first name element of the entries
  std::vector<FileDigest> files;     // every regular file (name below `top`), in order
  std::vector<std::string> dirs;     // every directory below `top`
  std::optional<std::string> final;  // the text of "<top>/<finalName>", when present
  std::string final_name;            // its name below `top`
  size_t final_index = 0;            // how many of `files` come before it
  uint64_t total_bytes = 0;          // sum of the file sizes
  uint64_t entries = 0;
};

// The size and SHA-256 (hex) of a whole archive file.
struct ArchiveSum {
  uint64_t size = 0;
  std::string sha256;
};

struct CreateOptions {
  mode_t mode = 0600;
  // Fail with kArchiveExists instead of replacing a file at the final name.
  bool no_replace = false;
  // Entries left out (links, devices...) are added here; when null they are
  // logged to `logger` (when given).
  std::vector<SkippedEntry>* skipped = nullptr;
  log::Logger* logger = nullptr;
  // A last regular file "<prefix>/<final_name>" whose text is built from the
  // digests of every file archived before it (the manifest).
  std::string final_name;
  std::function<std::string(const std::vector<FileDigest>&)> final_text;
  Progress progress;
  // Compression threads; 0 means one per core.
  unsigned threads = 0;
  // When set, filled with what was written, as scanTarGz would find it, and
  // with the size and digest of the archive file itself.
  ArchiveScan* written = nullptr;
  ArchiveSum* sum = nullptr;
};

// The error (identity) of a refused replacement.
const Error& ArchiveExists();

// Writes the archive of `srcDir` to `archivePath`. The archive is written
// under a temporary name next to its final name and renamed into place only
// when complete, so a file under the final name is always a whole archive; on
// failure the partial file is removed. The archive gets the permission bits
// `opts.mode`. An interrupt (InterruptGuard) ends the writing with its error.
Status createTarGz(const std::string& archivePath, const std::string& srcDir, const std::string& prefix,
                   const CreateOptions& opts);
Status createTarGz(const std::string& archivePath, const std::string& srcDir, const std::string& prefix,
                   mode_t mode = 0600);

// An archive file opened for reading once. Every read goes through this
// descriptor from its first byte (pread), so a file put under the same name
// later is never read in its place.
class ArchiveFile {
 public:
  // `follow_link` false refuses a symbolic link at `path`. Anything but a
  // regular file is refused (a pipe never blocks the open).
  static Result<ArchiveFile> Open(const std::string& path, bool follow_link = true);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const struct stat& st() const { return st_; }

 private:
  std::string path_;
  base::UniqueFd fd_;
  struct stat st_ {};
};

// Reads the whole archive without writing anything: checks the gzip stream
// (CRC and length), the tar structure and every name, and computes the
// digest of every file. `finalName` names the file whose text is kept.
Result<ArchiveScan> scanTarGz(const ArchiveFile& archive, const std::string& finalName, const Progress& progress = {});
Result<ArchiveScan> scanTarGz(const std::string& archivePath, const std::string& finalName,
                              const Progress& progress = {});

// Unpacks the gzip-compressed tar archive below `destDir`. Directories are
// made 0700 or wider as archived, files get their archived permission bits.
// With `expect` (what a scan of the same archive found) every file must be
// the one scanned, in order, with its size and digest, and no member is read
// past the size scanned: an archive that changed since it was checked stops
// the extraction.
Status extractTarGz(const ArchiveFile& archive, const std::string& destDir, const ArchiveScan* expect = nullptr,
                    const Progress& progress = {});
Status extractTarGz(const std::string& archivePath, const std::string& destDir, const Progress& progress = {});

// The error (identity) of an archive that differs from what was verified.
const Error& ArchiveChanged();

// Lexical clean of a slash-separated path: repeated slashes folded, "."
// dropped, ".." resolved against what precedes it.
std::string cleanPath(const std::string& path);

}  // namespace qor::backup
