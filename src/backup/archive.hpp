#pragma once
// The tar-over-gzip archives of backups and support bundles.
//
// Writing: every entry name begins with a prefix (the archive's base name);
// the first entry is the prefix itself as a directory, the rest follow a
// depth-first walk with the names of each directory in bytewise order. Each
// header is a POSIX ustar header built from the entry's own metadata, with a
// pax extended header in front only when ustar cannot hold a value (a long or
// non-ASCII name, a large size or id). Names carry no trailing slash.
//
// Reading: entries are unpacked below one directory; a name that would land
// outside it stops the extraction; links, devices and pipes are skipped.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace qor::backup {

// Writes the archive of `srcDir` to `archivePath`. The archive is written
// under a temporary name next to its final name and renamed into place only
// when complete, so a file under the final name is always a whole archive; on
// failure the partial file is removed. The archive gets the permission bits
// `mode`.
Status createTarGz(const std::string& archivePath, const std::string& srcDir, const std::string& prefix,
                   mode_t mode = 0600);

// Unpacks the gzip-compressed tar archive `archivePath` below `destDir`.
Status extractTarGz(const std::string& archivePath, const std::string& destDir);

// Lexical clean of a slash-separated path: repeated slashes folded, "."
// dropped, ".." resolved against what precedes it.
std::string cleanPath(const std::string& path);

}  // namespace qor::backup
