#include "images/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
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

#include "base/fd.hpp"
#include "base/sha256.hpp"

namespace qor::images {

namespace {

constexpr size_t kChunk = 1 << 16;

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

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
      base::Sha256 sha;
      DataSink sink = sinkFor ? sinkFor(e) : DataSink();
      for (;;) {
        la_ssize_t n = archive_read_data(r->get(), buf.data(), buf.size());
        if (n < 0) return Fail(archiveError(r->get(), "lendo " + m.name));
        if (n == 0) break;
        sha.Update(buf.data(), static_cast<size_t>(n));
        m.size += static_cast<uint64_t>(n);
        if (sink) {
          if (auto st = sink(buf.data(), static_cast<size_t>(n)); !st) return st;
        }
        if (progress) progress(static_cast<uint64_t>(archive_filter_bytes(r->get(), -1)), total);
      }
      auto digest = sha.HexDigest();
      if (!digest) return Fail(digest.error());
      m.sha256 = std::move(*digest);
    }
    if (auto st = after(m); !st) return st;
  }
  if (progress) progress(total, total);
  return {};
}

// A POSIX ustar header of a regular file whose name fits the name field.
std::string ustarHeader(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  auto field = [&h](size_t at, size_t len, const std::string& v) {
    h.replace(at, std::min(len, v.size()), v.substr(0, len));
  };
  field(0, 100, name);
  field(100, 8, "0000644");
  field(108, 8, "0000000");
  field(116, 8, "0000000");
  field(124, 12, fmt::format("{:011o}", size));
  field(136, 12, fmt::format("{:011o}", static_cast<uint64_t>(std::time(nullptr))));
  field(148, 8, "        ");
  h[156] = '0';
  field(257, 6, std::string("ustar\0", 6));
  field(263, 2, "00");
  field(265, 32, "root");
  field(297, 32, "root");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  field(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return h;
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
  // The members and their digests, for the manifest in front.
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

  // A tar read member after member: the manifest's entry, then the bytes of
  // the saved tar as they are (its own entries and end-of-archive blocks).
  const std::string tmp = out + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd.valid()) return Fail(Errorf("criando {}: {}", tmp, std::strerror(errno)));
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  auto put = [&](const char* data, size_t n) -> Status {
    while (n > 0) {
      ssize_t w = ::write(fd.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(Errorf("escrevendo {}: {}", tmp, std::strerror(errno)));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  };
  const std::string text = ManifestJSON(manifest);
  std::string head = ustarHeader(kManifestName, text.size());
  head += text;
  head.append((512 - text.size() % 512) % 512, '\0');
  if (auto st = put(head.data(), head.size()); !st) return fail(st.error());

  base::UniqueFd in(::open(saved.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(Errorf("abrindo {}: {}", saved, std::strerror(errno)));
  const uint64_t total = fileSize(saved);
  uint64_t done = 0;
  std::vector<char> buf(kChunk * 4);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Errorf("lendo {}: {}", saved, std::strerror(errno)));
    if (n == 0) break;
    if (auto st = put(buf.data(), static_cast<size_t>(n)); !st) return fail(st.error());
    done += static_cast<uint64_t>(n);
    if (progress) progress(done, total);
  }
  if (::fsync(fd.get()) != 0) return fail(Errorf("gravando {}: {}", tmp, std::strerror(errno)));
  fd.reset();
  // What is handed out is read back as `images load` will read it.
  if (auto back = VerifyImageArchive(tmp); !back) return fail(Wrapf(back.error(), "conferindo {}: ", tmp));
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
