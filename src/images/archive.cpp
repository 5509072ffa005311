#include "images/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qor::images {

namespace {

constexpr size_t kChunk = 1 << 16;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

Error archiveError(struct archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  return Errorf("{}: {}", what, msg != nullptr ? msg : "erro desconhecido");
}

Result<Reader> openReader(const std::string& path) {
  Reader r(archive_read_new());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_filename(r.get(), path.c_str(), kChunk) != ARCHIVE_OK) {
    return Fail(archiveError(r.get(), "abrindo " + path));
  }
  return r;
}

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string memberType(struct archive_entry* e) {
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return "file";
    case AE_IFDIR: return "dir";
    case AE_IFLNK: return "symlink";
    default: return "";
  }
}

// Every member of `path` in order, the data of each regular file handed to
// `data` (when given) as it is read.
using DataSink = std::function<Status(const void*, size_t)>;
Status forEachMember(const std::string& path, const ArchiveProgress& progress,
                     const std::function<Status(struct archive_entry*, ArchiveMember&)>& before,
                     const std::function<DataSink(struct archive_entry*)>& sinkFor,
                     const std::function<Status(const ArchiveMember&)>& after) {
  auto r = openReader(path);
  if (!r) return Fail(r.error());
  const uint64_t total = fileSize(path);
  std::vector<char> buf(kChunk);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(archiveError(r->get(), "lendo " + path));
    ArchiveMember m;
    m.name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
    m.type = memberType(e);
    if (m.type.empty()) return Fail(Errorf("{}: membro {} de tipo nao suportado", path, m.name));
    if (m.type == "symlink") m.target = archive_entry_symlink(e) != nullptr ? archive_entry_symlink(e) : "";
    if (auto st = before(e, m); !st) return st;
    if (m.type == "file") {
      Sha256 sha;
      DataSink sink = sinkFor ? sinkFor(e) : DataSink();
      for (;;) {
        la_ssize_t n = archive_read_data(r->get(), buf.data(), buf.size());
        if (n < 0) return Fail(archiveError(r->get(), "lendo " + m.name));
        if (n == 0) break;
        sha.update(buf.data(), static_cast<size_t>(n));
        m.size += static_cast<uint64_t>(n);
        if (sink) {
          if (auto st = sink(buf.data(), static_cast<size_t>(n)); !st) return st;
        }
        if (progress) progress(static_cast<uint64_t>(archive_filter_bytes(r->get(), -1)), total);
      }
      m.sha256 = sha.hex();
    }
    if (auto st = after(m); !st) return st;
  }
  if (progress) progress(total, total);
  return {};
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string ManifestJSON(const ArchiveManifest& m) {
  nlohmann::ordered_json doc;
  doc["format"] = m.format;
  doc["created"] = m.created;
  doc["image_tag"] = m.image_tag;
  doc["stacks"] = m.stacks;
  auto images = nlohmann::ordered_json::array();
  for (const auto& i : m.images) {
    images.push_back({{"reference", i.reference},
                      {"repository", i.repository},
                      {"tag", i.tag},
                      {"id", i.id},
                      {"digests", i.digests}});
  }
  doc["images"] = std::move(images);
  auto members = nlohmann::ordered_json::array();
  for (const auto& mm : m.members) {
    nlohmann::ordered_json j = {{"name", mm.name}, {"type", mm.type}};
    if (mm.type == "file") {
      j["size"] = mm.size;
      j["sha256"] = mm.sha256;
    }
    if (mm.type == "symlink") j["target"] = mm.target;
    members.push_back(std::move(j));
  }
  doc["members"] = std::move(members);
  return doc.dump(2) + "\n";
}

Result<ArchiveManifest> ParseManifest(const std::string& text) {
  ArchiveManifest m;
  try {
    auto doc = nlohmann::json::parse(text);
    m.format = doc.at("format").get<int>();
    if (m.format != kManifestFormat) return Fail(Errorf("formato de manifesto {} nao suportado", m.format));
    m.created = doc.value("created", "");
    m.image_tag = doc.value("image_tag", "");
    m.stacks = doc.value("stacks", std::vector<std::string>{});
    for (const auto& i : doc.at("images")) {
      m.images.push_back({i.at("reference").get<std::string>(), i.at("repository").get<std::string>(),
                          i.at("tag").get<std::string>(), i.at("id").get<std::string>(),
                          i.value("digests", std::vector<std::string>{})});
    }
    for (const auto& j : doc.at("members")) {
      ArchiveMember mm;
      mm.name = j.at("name").get<std::string>();
      mm.type = j.at("type").get<std::string>();
      if (mm.type == "file") {
        mm.size = j.at("size").get<uint64_t>();
        mm.sha256 = j.at("sha256").get<std::string>();
      } else if (mm.type == "symlink") {
        mm.target = j.at("target").get<std::string>();
      } else if (mm.type != "dir") {
        return Fail(Errorf("membro {} de tipo desconhecido: {}", mm.name, mm.type));
      }
      m.members.push_back(std::move(mm));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("manifesto invalido: {}", e.what()));
  }
  if (m.images.empty()) return Fail(Error("manifesto invalido: nenhuma imagem"));
  return m;
}

Status WriteImageArchive(const std::string& saved, ArchiveManifest manifest, const std::string& out,
                         const ArchiveProgress& progress) {
  if (::access(out.c_str(), F_OK) == 0) return Fail(Errorf("{} ja existe", out));
  // First pass: the members and their digests, for the manifest in front.
  manifest.members.clear();
  if (manifest.created.empty()) manifest.created = nowRFC3339();
  auto listed = forEachMember(
      saved, {},
      [](struct archive_entry*, ArchiveMember& m) -> Status {
        if (m.name == kManifestName) return Fail(Errorf("a saida do docker save ja contem {}", kManifestName));
        return {};
      },
      {},
      [&](const ArchiveMember& m) -> Status {
        manifest.members.push_back(m);
        return {};
      });
  if (!listed) return Fail(Wrapf(listed.error(), "lendo a saida do docker save: "));

  const std::string tmp = out + ".tmp";
  Writer w(archive_write_new());
  archive_write_set_format_pax_restricted(w.get());
  if (archive_write_open_filename(w.get(), tmp.c_str()) != ARCHIVE_OK) {
    return Fail(archiveError(w.get(), "criando " + tmp));
  }
  auto cleanup = [&](Error err) -> Status {
    w.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  ::chmod(tmp.c_str(), 0640);

  const std::string text = ManifestJSON(manifest);
  {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), kManifestName);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(text.size()));
    archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
    if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK ||
        archive_write_data(w.get(), text.data(), text.size()) != static_cast<la_ssize_t>(text.size())) {
      return cleanup(archiveError(w.get(), "escrevendo " + std::string(kManifestName)));
    }
  }
  // Second pass: the members copied as they are, checked against the first.
  size_t index = 0;
  auto copied = forEachMember(
      saved, progress,
      [&](struct archive_entry* e, ArchiveMember&) -> Status {
        if (archive_write_header(w.get(), e) != ARCHIVE_OK) return Fail(archiveError(w.get(), "escrevendo " + out));
        return {};
      },
      [&](struct archive_entry*) -> DataSink {
        return [&](const void* data, size_t n) -> Status {
          if (archive_write_data(w.get(), data, n) != static_cast<la_ssize_t>(n)) {
            return Fail(archiveError(w.get(), "escrevendo " + out));
          }
          return {};
        };
      },
      [&](const ArchiveMember& m) -> Status {
        if (index >= manifest.members.size() || !(manifest.members[index] == m)) {
          return Fail(Errorf("{} mudou durante a copia ({})", saved, m.name));
        }
        ++index;
        return {};
      });
  if (!copied) return cleanup(copied.error());
  if (archive_write_close(w.get()) != ARCHIVE_OK) return cleanup(archiveError(w.get(), "fechando " + tmp));
  w.reset();
  // link(2) refuses an existing name, so an archive that appeared meanwhile stays.
  if (::link(tmp.c_str(), out.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("criando {}: {}", out, std::strerror(err)));
  }
  ::unlink(tmp.c_str());
  return {};
}

Result<ArchiveManifest> VerifyImageArchive(const std::string& path, const ArchiveProgress& progress) {
  std::optional<ArchiveManifest> manifest;
  std::string manifestText;
  std::map<std::string, const ArchiveMember*> want;
  std::map<std::string, bool> seen;
  bool first = true;
  auto st = forEachMember(
      path, progress,
      [&](struct archive_entry* e, ArchiveMember& m) -> Status {
        if (first) {
          if (m.name != kManifestName || m.type != "file") {
            return Fail(
                Errorf("{} nao e um arquivo de imagens do qorctl: o primeiro membro nao e {}", path, kManifestName));
          }
          if (archive_entry_size(e) > (1 << 24)) return Fail(Errorf("{} grande demais", kManifestName));
        } else if (m.name == kManifestName) {
          return Fail(Errorf("{} aparece mais de uma vez", kManifestName));
        }
        return {};
      },
      [&](struct archive_entry*) -> DataSink {
        if (!first) return {};
        return [&](const void* data, size_t n) -> Status {
          manifestText.append(static_cast<const char*>(data), n);
          return {};
        };
      },
      [&](const ArchiveMember& m) -> Status {
        if (first) {
          first = false;
          auto parsed = ParseManifest(manifestText);
          if (!parsed) return Fail(parsed.error());
          manifest = std::move(*parsed);
          for (const auto& mm : manifest->members) {
            if (!want.emplace(mm.name, &mm).second) return Fail(Errorf("manifesto lista {} duas vezes", mm.name));
          }
          return {};
        }
        auto it = want.find(m.name);
        if (it == want.end()) return Fail(Errorf("membro {} nao consta do manifesto", m.name));
        if (seen[m.name]) return Fail(Errorf("membro {} aparece mais de uma vez", m.name));
        seen[m.name] = true;
        const ArchiveMember& w = *it->second;
        if (w.type != m.type)
          return Fail(Errorf("membro {}: tipo {} no arquivo, {} no manifesto", m.name, m.type, w.type));
        if (m.type == "file" && (w.size != m.size || w.sha256 != m.sha256)) {
          return Fail(
              Errorf("membro {}: SHA-256 ou tamanho nao conferem com o manifesto (arquivo corrompido?)", m.name));
        }
        if (m.type == "symlink" && w.target != m.target) {
          return Fail(Errorf("membro {}: destino do link nao confere com o manifesto", m.name));
        }
        return {};
      });
  if (!st) return Fail(st.error());
  if (!manifest) return Fail(Errorf("{} vazio", path));
  for (const auto& mm : manifest->members) {
    if (!seen[mm.name]) return Fail(Errorf("membro {} do manifesto ausente do arquivo (arquivo truncado?)", mm.name));
  }
  return std::move(*manifest);
}

}  // namespace qor::images
