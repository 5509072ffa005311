/*
 * Works out which images a set of stacks needs and asks the engine about them. Each stack is
 * rendered to Compose text in memory, its references are collected without duplicates, and that
 * list can then be checked with one `docker image inspect` per reference. Nothing is cached, so
 * every question starts a new docker process.
 */
#include "images/images.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "compose/generator.hpp"

namespace qor::images {

Result<std::vector<std::string>> ImagesOfCompose(std::string_view compose_text) {
  std::vector<std::string> out;
  try {
    YAML::Node doc = YAML::Load(std::string(compose_text));
    YAML::Node services = doc["services"];
    // A document without a services map yields an empty list, not an error.
    if (!services || !services.IsMap()) return out;
    for (const auto& svc : services) {
      YAML::Node image = svc.second["image"];
      if (!image || !image.IsScalar()) continue;
      std::string ref = image.as<std::string>();
      // A linear search instead of a set keeps the order of first appearance.
      if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
    }
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("compose invalido: {}", e.what()));
  }
  return out;
}

Result<std::vector<std::string>> ImagesForStacks(const config::Config& cfg, const std::vector<std::string>& stacks) {
  std::vector<std::string> out;
  for (const auto& stack : stacks) {
    auto text = compose::RenderStack(cfg, stack);
    if (!text) return Fail(text.error());
    auto refs = ImagesOfCompose(*text);
    // The stack's name is added here because the parse error alone does not say which stack it
    // came from.
    if (!refs) return Fail(Wrapf(refs.error(), "stack {}: ", stack));
    for (auto& r : *refs) {
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
    }
  }
  return out;
}

Result<ImageInfo> InspectImage(base::ProcessRunner& runner, const std::string& reference) {
  // "--" keeps a reference that begins with a dash from being read as an option.
  auto res =
      runner.Run(base::Command::Collect({"docker", "image", "inspect", "--format", "{{json .}}", "--", reference}));
  if (!res.ok()) {
    return Fail(Error(fmt::format("imagem {} ausente: {}", reference, base::TrimSpace(res.err)), *res.error));
  }
  ImageInfo info;
  info.reference = reference;
  try {
    auto doc = nlohmann::json::parse(base::TrimSpace(res.out));
    // A reply that is not a JSON object, or an Id that is not a string, makes value() throw and
    // ends in the catch below.
    info.id = doc.value("Id", "");
    if (doc.contains("RepoDigests") && doc["RepoDigests"].is_array()) {
      for (const auto& d : doc["RepoDigests"]) {
        if (d.is_string()) info.digests.push_back(d.get<std::string>());
      }
    }
    if (doc.contains("Size") && doc["Size"].is_number_unsigned()) info.size = doc["Size"].get<uint64_t>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("docker image inspect {}: resposta invalida: {}", reference, e.what()));
  }
  // Only an engine's own answer counts: an image has an id of this form.
  if (!info.id.starts_with("sha256:")) {
    return Fail(Errorf("docker image inspect {}: resposta sem id de imagem", reference));
  }
  return info;
}

// Every inspect failure counts as absent, including an engine that cannot be asked.
bool ImagePresent(base::ProcessRunner& runner, const std::string& reference) {
  return InspectImage(runner, reference).has_value();
}

std::vector<std::string> MissingImages(base::ProcessRunner& runner, const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    if (!ImagePresent(runner, r)) out.push_back(r);
  }
  return out;
}

std::pair<std::string, std::string> SplitReference(std::string_view reference) {
  std::string ref(reference);
  // Digests go first, since their own colon would pass for a tag's: "app:1.2@sha256:ab" gives
  // ("app:1.2", "sha256:ab").
  if (auto at = ref.find('@'); at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  // The tag follows the last colon after the last slash (a registry port
  // comes before a slash).
  const auto slash = ref.rfind('/');
  const auto colon = ref.rfind(':');
  // In "localhost:5000/app" the colon (9) precedes the slash (14), so the tag is "latest";
  // "localhost:5000/app:1.2" splits at colon 18.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

}  // namespace qor::images
