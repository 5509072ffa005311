#include "images/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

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

// A reader of the tar open at `fd`, from its start. libarchive leaves the
// descriptor open: it stays the caller's.
Result<Reader> openReader(int fd, const std::string& name) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(ErrnoError(errno, "lseek", name));
  Reader r(archive_read_new());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_fd(r.get(), fd, kChunk) != ARCHIVE_OK) {
    return Fail(archiveError(r.get(), "abrindo " + name));
  }
  return r;
}

uint64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string memberType(struct archive_entry* e) {
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return "file";
    case AE_IFDIR: return "dir";
    case AE_IFLNK: return "symlink";
    default: return "";
  }
}

// The names of a path, "." and empty ones left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// A name that stays inside the directory the archive is unpacked into.
bool nameStaysInside(std::string_view name) {
  if (name.starts_with('/')) return false;
  auto parts = components(name);
  if (parts.empty()) return false;
  return std::find(parts.begin(), parts.end(), "..") == parts.end();
}

// A link target that, read from the link's own directory, stays inside the
// archive's tree (`def/layer.tar -> ../abc/layer.tar` does).
bool linkStaysInside(std::string_view name, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  auto parts = components(name);
  size_t depth = parts.empty() ? 0 : parts.size() - 1;
  for (auto part : components(target)) {
    if (part != "..") {
      ++depth;
    } else if (depth == 0) {
      return false;
    } else {
      --depth;
    }
  }
  return true;
}

// What no image archive holds, refused before any data of the member is
// read: a sparse member (its holes read as any number of zero bytes), a
// hard link, a name outside the archive's tree, a link pointing out of it,
// any other kind of entry.
Status checkMember(struct archive_entry* e, const ArchiveMember& m) {
  if (!nameStaysInside(m.name)) {
    return Fail(Errorf("membro {}: nome vazio, absoluto ou com '..' nao e aceito", base::Quote(m.name)));
  }
  if (archive_entry_hardlink(e) != nullptr) return Fail(Errorf("membro {}: link fisico nao e aceito", m.name));
  if (archive_entry_sparse_count(e) > 0) return Fail(Errorf("membro {}: arquivo esparso nao e aceito", m.name));
  if (m.type.empty()) return Fail(Errorf("membro {} de tipo nao suportado", m.name));
  if (m.type == "symlink" && !linkStaysInside(m.name, m.target)) {
    return Fail(Errorf("membro {}: link aponta para fora do arquivo ({})", m.name, base::Quote(m.target)));
  }
  return {};
}

// Every member of the tar at `fd` in order, checked by checkMember. `before`
// sees each member before its data and gives the most data bytes it may
// hold: reading stops with an error past that. The data of each regular
// file goes to the sink `sinkFor` gives (when it gives one) as it is read.
using DataSink = std::function<Status(const void*, size_t)>;
struct MemberHooks {
  std::function<Result<uint64_t>(struct archive_entry*, const ArchiveMember&)> before;
  std::function<DataSink(const ArchiveMember&)> sinkFor;
  std::function<Status(const ArchiveMember&)> after;
};
Status forEachMember(int fd, const std::string& name, const ArchiveProgress& progress, const MemberHooks& hooks) {
  auto r = openReader(fd, name);
  if (!r) return Fail(r.error());
  const uint64_t total = sizeOf(fd);
  std::vector<char> buf(kChunk);
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(archiveError(r->get(), "lendo " + name));
    ArchiveMember m;
    m.name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
    m.type = memberType(e);
    if (m.type == "symlink") m.target = archive_entry_symlink(e) != nullptr ? archive_entry_symlink(e) : "";
    if (auto st = checkMember(e, m); !st) return st;
    auto limit = hooks.before(e, m);
    if (!limit) return Fail(limit.error());
    if (m.type == "file") {
      base::Sha256 sha;
      DataSink sink = hooks.sinkFor ? hooks.sinkFor(m) : DataSink();
      for (;;) {
        la_ssize_t n = archive_read_data(r->get(), buf.data(), buf.size());
        if (n < 0) return Fail(archiveError(r->get(), "lendo " + m.name));
        if (n == 0) break;
        if (static_cast<uint64_t>(n) > *limit - m.size) {
          return Fail(Errorf("membro {}: mais dados que os {} bytes declarados", m.name, *limit));
        }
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
    if (auto st = hooks.after(m); !st) return st;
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

// The manifest is small; a larger first member is not one of ours.
constexpr uint64_t kMaxManifest = 1 << 24;

Error sizeMismatch(const std::string& name) {
  return Errorf("membro {}: SHA-256 ou tamanho nao conferem com o manifesto (arquivo corrompido?)", name);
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

Status WriteImageArchive(int saved, ArchiveManifest manifest, const std::string& out, const ArchiveProgress& progress) {
  // A link counts as a file here: nothing is written where one points.
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0) return Fail(Errorf("{} ja existe", out));
  // The members and their digests, for the manifest in front.
  manifest.members.clear();
  if (manifest.created.empty()) manifest.created = nowRFC3339();
  auto listed = forEachMember(saved, "saida do docker save", {},
                              {.before = [](struct archive_entry* e, const ArchiveMember& m) -> Result<uint64_t> {
                                 if (m.name == kManifestName)
                                   return Fail(Errorf("a saida do docker save ja contem {}", kManifestName));
                                 return static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
                               },
                               .after = [&](const ArchiveMember& m) -> Status {
                                 manifest.members.push_back(m);
                                 return {};
                               }});
  if (!listed) return Fail(Wrapf(listed.error(), "lendo a saida do docker save: "));

  // A tar read member after member: the manifest's entry, then the bytes of
  // the saved tar as they are (its own entries and end-of-archive blocks).
  // The temporary name is made fresh (mkostemp) and the final one is taken
  // only if free, a link there included.
  auto file = base::AtomicFile::Create(out, 0640, {.keep_existing = false, .no_replace = true, .follow_link = false});
  if (!file) return Fail(file.error());
  const std::string tmp = file->temp_path();
  const std::string text = ManifestJSON(manifest);
  std::string head = ustarHeader(kManifestName, text.size());
  head += text;
  head.append((512 - text.size() % 512) % 512, '\0');
  if (auto w = base::WriteAll(file->fd(), head, tmp); !w) return w;

  if (::lseek(saved, 0, SEEK_SET) != 0) return Fail(ErrnoError(errno, "lseek", "saida do docker save"));
  const uint64_t total = sizeOf(saved);
  uint64_t done = 0;
  std::vector<char> buf(kChunk * 4);
  for (;;) {
    ssize_t n = ::read(saved, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, "read", "saida do docker save"));
    if (n == 0) break;
    if (auto w = base::WriteAll(file->fd(), std::string_view(buf.data(), static_cast<size_t>(n)), tmp); !w) return w;
    done += static_cast<uint64_t>(n);
    if (progress) progress(done, total);
  }
  // What is handed out is read back as `images load` will read it.
  if (auto back = VerifyImageArchive(file->fd(), tmp); !back) return Fail(Wrapf(back.error(), "conferindo {}: ", tmp));
  if (auto c = file->Commit(); !c) {
    // An archive that appeared meanwhile stays.
    if (c.error().Is(base::FileExists())) return Fail(Errorf("{} ja existe", out));
    return c;
  }
  return {};
}

Result<ArchiveManifest> VerifyImageArchive(int fd, const std::string& name, const ArchiveProgress& progress) {
  std::optional<ArchiveManifest> manifest;
  std::string manifestText;
  std::map<std::string, const ArchiveMember*> want;
  std::set<std::string> seen;
  auto st = forEachMember(
      fd, name, progress,
      {.before = [&](struct archive_entry* e, const ArchiveMember& m) -> Result<uint64_t> {
         if (!manifest) {
           if (m.name != kManifestName || m.type != "file") {
             return Fail(
                 Errorf("{} nao e um arquivo de imagens do qorctl: o primeiro membro nao e {}", name, kManifestName));
           }
           if (archive_entry_size(e) > static_cast<la_int64_t>(kMaxManifest))
             return Fail(Errorf("{} grande demais", kManifestName));
           return kMaxManifest;
         }
         if (m.name == kManifestName) return Fail(Errorf("{} aparece mais de uma vez", kManifestName));
         // Decided from the header, before any data is read.
         auto it = want.find(m.name);
         if (it == want.end()) return Fail(Errorf("membro {} nao consta do manifesto", m.name));
         if (!seen.insert(m.name).second) return Fail(Errorf("membro {} aparece mais de uma vez", m.name));
         const ArchiveMember& w = *it->second;
         if (w.type != m.type) {
           return Fail(Errorf("membro {}: tipo {} no arquivo, {} no manifesto", m.name, m.type, w.type));
         }
         if (m.type == "file" && static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) != w.size) {
           return Fail(sizeMismatch(m.name));
         }
         return w.size;
       },
       .sinkFor = [&](const ArchiveMember&) -> DataSink {
         if (manifest) return {};
         return [&](const void* data, size_t n) -> Status {
           manifestText.append(static_cast<const char*>(data), n);
           return {};
         };
       },
       .after = [&](const ArchiveMember& m) -> Status {
         if (!manifest) {
           auto parsed = ParseManifest(manifestText);
           if (!parsed) return Fail(parsed.error());
           manifest = std::move(*parsed);
           for (const auto& mm : manifest->members) {
             if (!want.emplace(mm.name, &mm).second) return Fail(Errorf("manifesto lista {} duas vezes", mm.name));
           }
           return {};
         }
         const ArchiveMember& w = *want.at(m.name);
         if (m.type == "file" && (w.size != m.size || w.sha256 != m.sha256)) return Fail(sizeMismatch(m.name));
         if (m.type == "symlink" && w.target != m.target) {
           return Fail(Errorf("membro {}: destino do link nao confere com o manifesto", m.name));
         }
         return {};
       }});
  if (!st) return Fail(st.error());
  if (!manifest) return Fail(Errorf("{} vazio", name));
  for (const auto& mm : manifest->members) {
    if (!seen.contains(mm.name)) {
      return Fail(Errorf("membro {} do manifesto ausente do arquivo (arquivo truncado?)", mm.name));
    }
  }
  return std::move(*manifest);
}

Status VerifiedArchive::StillAsVerified() const {
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Fail(ErrnoError(errno, "stat", path));
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // A write moves the size or the modification time. The change time moves
  // with it, and also when a name of the file goes (another archive renamed
  // over the path): that alone is no write, and the descriptor still reads
  // the verified bytes.
  const bool written = now.st_size != verified.st_size || !same(now.st_mtim, verified.st_mtim) ||
                       (now.st_nlink == verified.st_nlink && !same(now.st_ctim, verified.st_ctim));
  if (written) return Fail(Errorf("{} foi alterado depois de verificado", path));
  return {};
}

Result<VerifiedArchive> OpenImageArchive(const std::string& path, const ArchiveProgress& progress) {
  VerifiedArchive a;
  a.path = path;
  // Non-blocking only so that a FIFO at the path cannot hold the open.
  a.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!a.fd.valid()) return Fail(ErrnoError(errno, "open", path));
  if (::fstat(a.fd.get(), &a.verified) != 0) return Fail(ErrnoError(errno, "stat", path));
  if (!S_ISREG(a.verified.st_mode)) return Fail(Errorf("{} nao e um arquivo regular", path));
  if (int fl = ::fcntl(a.fd.get(), F_GETFL); fl < 0 || ::fcntl(a.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError(errno, "fcntl", path));
  }
  auto manifest = VerifyImageArchive(a.fd.get(), path, progress);
  if (!manifest) return Fail(manifest.error());
  // Written while it was read: what was read is no one file.
  if (auto st = a.StillAsVerified(); !st) return Fail(Errorf("{} foi alterado durante a verificacao", path));
  if (::lseek(a.fd.get(), 0, SEEK_SET) != 0) return Fail(ErrnoError(errno, "lseek", path));
  a.manifest = std::move(*manifest);
  return a;
}

}  // namespace qor::images
