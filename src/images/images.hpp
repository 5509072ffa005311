#pragma once
// The images the platform runs: which references the stacks' Compose files
// name, and whether the engine already holds each one under that exact
// reference. Air-gapped hosts get their images from an archive (`images
// load`); install, upgrade and check then leave the registry alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "config/config.hpp"

namespace qor::images {

// The image references of a Compose file's services, once each, in order of
// appearance.
Result<std::vector<std::string>> ImagesOfCompose(std::string_view compose_text);

// The images the stacks need for the configuration's tag and registry, read
// from their Compose files as the deployment plan renders them
// (compose::RenderStack), not from the files on disk.
Result<std::vector<std::string>> ImagesForStacks(const config::Config& cfg, const std::vector<std::string>& stacks);

// What the engine knows of one image.
struct ImageInfo {
  std::string reference;             // as asked: registry/name:tag
  std::string id;                    // sha256:...
  std::vector<std::string> digests;  // repository@sha256:... (from a registry)
  uint64_t size = 0;                 // bytes, as the engine counts them
};

// `docker image inspect` of one exact reference. An error when the engine
// has no image under it (or cannot be asked).
Result<ImageInfo> InspectImage(base::ProcessRunner& runner, const std::string& reference);
// True when the engine holds an image under exactly this reference.
bool ImagePresent(base::ProcessRunner& runner, const std::string& reference);
// The references of `refs` the engine does not hold, in the same order.
std::vector<std::string> MissingImages(base::ProcessRunner& runner, const std::vector<std::string>& refs);

// "registry/path/name:tag" -> ("registry/path/name", "tag"); a reference
// without a tag has the tag "latest". A digest reference keeps its digest as
// the tag part ("name@sha256:..." -> ("name", "sha256:...")).
std::pair<std::string, std::string> SplitReference(std::string_view reference);

}  // namespace qor::images
