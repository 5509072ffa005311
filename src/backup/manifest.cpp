/*
 * Turns a Manifest into JSON text and back, and holds a scanned archive's files against it. Writer
 * and parser share one set of keys, so a key renamed in one must be renamed in the other.
 * ManifestProblems does the comparison; CheckAgainstManifest condenses its list into one error or
 * success.
 */
#include "backup/manifest.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace qor::backup {

using nlohmann::json;

std::string ManifestJSON(const Manifest& m) {
  json files = json::array();
  for (const auto& f : m.files) files.push_back({{"path", f.name}, {"size", f.size}, {"sha256", f.sha256}});
  json j = {{"format", m.format},       {"created", m.created}, {"host", m.host},     {"qorctl_version", m.version},
            {"image_tag", m.image_tag}, {"parts", m.parts},     {"stacks", m.stacks}, {"files", files}};
  return j.dump(2) + "\n";
}

Result<Manifest> ParseManifest(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("manifesto invalido: JSON ilegivel"));
  Manifest m;
  try {
    m.format = j.at("format").get<int>();
    // Checked before the other fields are read, so another format is reported as such, not as a
    // missing key.
    if (m.format != kManifestFormat) return Fail(Errorf("manifesto em formato desconhecido: {}", m.format));
    // The fallback covers only an absent key; one holding the wrong type throws and ends in the
    // catch below.
    m.created = j.value("created", "");
    m.host = j.value("host", "");
    m.version = j.value("qorctl_version", "");
    m.image_tag = j.value("image_tag", "");
    m.parts = j.value("parts", std::vector<std::string>{});
    m.stacks = j.value("stacks", std::vector<std::string>{});
    for (const auto& f : j.at("files")) {
      m.files.push_back(
          {f.at("path").get<std::string>(), f.at("size").get<uint64_t>(), f.at("sha256").get<std::string>()});
    }
  } catch (const json::exception& e) {
    return Fail(Errorf("manifesto invalido: {}", e.what()));
  }
  return m;
}

std::vector<std::string> ManifestProblems(const ArchiveScan& scan, const Manifest& m) {
  std::map<std::string, const FileDigest*> listed;
  for (const auto& f : m.files) listed[f.name] = &f;
  std::vector<std::string> problems;
  for (const auto& f : scan.files) {
    auto it = listed.find(f.name);
    if (it == listed.end()) {
      problems.push_back(f.name + " (fora do manifesto)");
      continue;
    }
    if (it->second->size != f.size || it->second->sha256 != f.sha256)
      problems.push_back(f.name + " (conteudo alterado)");
    // A matched name leaves the map even when its content differs, so what remains is what the
    // archive lacks. A second entry of the same name counts as unlisted.
    listed.erase(it);
  }
  for (const auto& [name, f] : listed) problems.push_back(name + " (ausente)");
  return problems;
}

Status CheckAgainstManifest(const ArchiveScan& scan, const Manifest& m) {
  auto problems = ManifestProblems(scan, m);
  if (problems.empty()) return {};
  // Counted before the cut: with 7 differences the message says 7 but names five.
  size_t n = problems.size();
  if (problems.size() > 5) problems.resize(5);
  return Fail(Errorf("archive danificado: {} arquivo(s) nao conferem com o manifesto: {}{}", n,
                     base::Join(problems, ", "), n > 5 ? ", ..." : ""));
}

}  // namespace qor::backup
