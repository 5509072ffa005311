#pragma once
// The image archive of `images save` and `images load`: the tar that
// `docker save` writes, with one more member in front, qor-images.json,
// that names the images (reference, repository, tag, id, registry digests)
// and lists every other member with its type, size and SHA-256. `docker
// load` reads the archive as it is; `images load` checks it first, so a
// truncated or altered copy is refused before the engine sees it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qor::images {

inline constexpr const char* kManifestName = "qor-images.json";
inline constexpr int kManifestFormat = 1;

struct ArchivedImage {
  std::string reference;  // registry/name:tag, as the Compose files name it
  std::string repository;
  std::string tag;
  std::string id;  // sha256:... of the image configuration
  std::vector<std::string> digests;
  bool operator==(const ArchivedImage&) const = default;
};

struct ArchiveMember {
  std::string name;
  std::string type;  // "file", "dir" or "symlink"
  uint64_t size = 0;
  std::string sha256;  // files only: hex
  std::string target;  // symlinks only
  bool operator==(const ArchiveMember&) const = default;
};

struct ArchiveManifest {
  int format = kManifestFormat;
  std::string created;    // RFC 3339, UTC
  std::string image_tag;  // platform.image_tag when saved
  std::vector<std::string> stacks;
  std::vector<ArchivedImage> images;
  std::vector<ArchiveMember> members;
  bool operator==(const ArchiveManifest&) const = default;
};

std::string ManifestJSON(const ArchiveManifest& m);
Result<ArchiveManifest> ParseManifest(const std::string& text);

// Called now and then with the bytes read so far and the total.
using ArchiveProgress = std::function<void(uint64_t done, uint64_t total)>;

// Writes `out` from `saved` (a `docker save` tar): the manifest, with the
// members of `saved` filled in, then those members unchanged. The file is
// written under a temporary name beside `out` and renamed at the end; an
// existing `out` is never replaced.
Status WriteImageArchive(const std::string& saved, ArchiveManifest manifest, const std::string& out,
                         const ArchiveProgress& progress = {});

// Reads the whole archive and returns its manifest when the manifest comes
// first and every other member is listed there with the same type, size,
// digest or link target, and no listed member is missing.
Result<ArchiveManifest> VerifyImageArchive(const std::string& path, const ArchiveProgress& progress = {});

}  // namespace qor::images
