#pragma once
// The image archive of `images save` and `images load`: the tar that
// `docker save` writes, with one more member in front, qor-images.json,
// that names the images (reference, repository, tag, id, registry digests)
// and lists every other member with its type, size and SHA-256. `docker
// load` reads the archive as it is; `images load` checks it first, so a
// truncated or altered copy is refused before the engine sees it, and hands
// the engine the very file it checked.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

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

// Writes `out` from the `docker save` tar open at `saved` (read from its
// start): the manifest, with the members of `saved` filled in, then those
// members unchanged. The file is written under a temporary name of its own
// beside `out` (never a name that could already be there), read back as
// `images load` reads it and renamed at the end; an existing `out`, a link
// included, is never replaced.
Status WriteImageArchive(int saved, ArchiveManifest manifest, const std::string& out,
                         const ArchiveProgress& progress = {});

// Reads the whole archive open at `fd` from its start and returns its
// manifest when the manifest comes first and every other member is listed
// there with the same type, size, digest or link target, and no listed
// member is missing. Refused before any of its data is read: a member the
// manifest does not list or lists with another size, a sparse or hard-linked
// member, a name that is absolute or climbs with "..", a link that points
// outside the archive. No member is read past the size the manifest gives
// it. `name` names the archive in errors.
Result<ArchiveManifest> VerifyImageArchive(int fd, const std::string& name, const ArchiveProgress& progress = {});

// An image archive opened once and verified through that descriptor, which
// is left at its start: what reads it next reads the verified bytes, whatever
// has been put at the path since.
struct VerifiedArchive {
  std::string path;
  base::UniqueFd fd;
  ArchiveManifest manifest;
  struct stat verified {};  // the file as it was verified
  // An error when the open file has been written since it was verified:
  // its size or modification time moved, or its change time did while it
  // kept its names.
  Status StillAsVerified() const;
};
Result<VerifiedArchive> OpenImageArchive(const std::string& path, const ArchiveProgress& progress = {});

}  // namespace qor::images
