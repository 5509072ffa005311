#pragma once
// The manifest every backup archive carries as its last entry,
// <base>/manifest.json: what made it, what it holds, and the size and
// SHA-256 of each file, so that a restore can tell an intact archive from a
// damaged one before it touches anything.

#include <cstdint>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "base/error.hpp"

namespace qor::backup {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr int kManifestFormat = 1;

struct Manifest {
  int format = kManifestFormat;
  std::string created;  // UTC, 2026-02-17T12:00:00Z
  std::string host;
  std::string version;  // of qorctl
  std::string image_tag;
  std::vector<std::string> parts;   // config, db, s3
  std::vector<std::string> stacks;  // the stacks whose data it holds
  std::vector<FileDigest> files;
};

std::string ManifestJSON(const Manifest& m);
Result<Manifest> ParseManifest(const std::string& text);

// Compares what a read of the archive found with its manifest: every listed
// file present with its size and digest, and no file that is not listed.
// One line per difference ("<file> (ausente)"), in the archive's order, then
// the missing ones by name.
std::vector<std::string> ManifestProblems(const ArchiveScan& scan, const Manifest& m);
// The same as an error that names the first few differences.
Status CheckAgainstManifest(const ArchiveScan& scan, const Manifest& m);

}  // namespace qor::backup
