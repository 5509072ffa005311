#include "selfupdate/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

namespace qor::selfupdate {

namespace {

using base::UniqueFd;

// A small body held in memory (the manifest, its signature), refused once it
// grows past `limit` bytes.
class SmallBody : public net::BodyHandler {
 public:
  explicit SmallBody(std::size_t limit) : limit_(limit) {}
  Status Begin(long status) override {
    if (status != 200) return Fail(Errorf("servidor retornou status {}", status));
    return {};
  }
  Status Write(std::string_view chunk) override {
    if (chunk.size() > limit_ - body.size()) return Fail(Errorf("resposta maior que {} bytes", limit_));
    body.append(chunk);
    return {};
  }
  std::string body;

 private:
  std::size_t limit_;
};

// The signature is 64 bytes; a little room lets a wrong one be reported by size.
constexpr std::size_t kMaxSignatureBody = 4096;

constexpr const char* kRefusedMessage =
    "manifesto recusado: assinatura nao confere com a chave publica de atualizacao deste qorctl";

constexpr const char* kNoKeyMessage =
    "este qorctl foi compilado sem chave publica de atualizacao e recusa toda atualizacao; "
    "instale uma versao publicada";

// Streams the executable into its destination file, created only once the
// server has answered 200. Whatever has that name before (a stale file, a
// planted link) is removed, never written through, and the new file is
// created afresh, readable by root alone until its digest has been checked
// on this same open file.
class FileBody : public net::BodyHandler {
 public:
  explicit FileBody(std::string path) : path_(std::move(path)) {}
  Status Begin(long status) override {
    if (status != 200) return Fail(Errorf("download retornou status {}", status));
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(errno, "unlink", path_));
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError(errno, "open", path_));
    fd_.reset(fd);
    created_ = true;
    return {};
  }
  Status Write(std::string_view chunk) override {
    if (auto st = base::WriteAll(fd_.get(), chunk, path_); !st) return st;
    written_ += chunk.size();
    return {};
  }
  // Makes the file durable.
  Status Sync() {
    if (::fsync(fd_.get()) != 0) return Fail(Wrapf(ErrnoError(errno, "fsync", path_), "fsync do download: "));
    return {};
  }
  // The digest of what the open file holds, read back from its start.
  Result<std::string> Digest() {
    base::Sha256 h;
    std::vector<char> buf(1 << 16);
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError(errno, "read", path_));
      if (n == 0) break;
      h.Update(buf.data(), static_cast<size_t>(n));
      at += n;
    }
    return h.HexDigest();
  }
  // Executable, then closed.
  Status MakeExecutable() {
    if (::fchmod(fd_.get(), 0755) != 0) return Fail(ErrnoError(errno, "chmod", path_));
    return fd_.Close(path_);
  }
  std::uint64_t written() const { return written_; }
  // Whether this download made the file at its path (and so may remove it).
  bool created() const { return created_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t written_ = 0;
  bool created_ = false;
};

// Opens a file the updater keeps in its state directory, never through a
// symbolic link and never blocking on a planted pipe; it must be a regular
// file. `what` names it in messages.
Result<UniqueFd> openStateFile(const std::string& path, int flags, std::string_view what) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(Errorf("{} {} e um link simbolico, que nunca e seguido; remova-o", what, path));
    return Fail(Wrapf(ErrnoError(errno, "open", path), "abrindo {}: ", what));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Wrapf(ErrnoError(errno, "stat", path), "abrindo {}: ", what));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} {} nao e um arquivo comum; remova-o", what, path));
  return fd;
}

// Held for the whole of an update: a second one started meanwhile fails at
// once instead of racing the first over the same files.
class UpdateLock {
 public:
  static Result<UpdateLock> Take(const std::string& dir) {
    if (auto st = base::MkdirAll(dir, 0755); !st) return Fail(Wrapf(st.error(), "trava de atualizacao: "));
    std::string path = base::JoinPath(dir, kLockFile);
    auto fd = openStateFile(path, O_RDWR | O_CREAT, "a trava de atualizacao");
    if (!fd) return Fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 07777) != 0600 && ::fchmod(fd->get(), 0600) != 0) {
      return Fail(Wrapf(ErrnoError(errno, "chmod", path), "trava de atualizacao: "));
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(Errorf("outra atualizacao do qorctl esta em andamento (trava {}); aguarde ela terminar", path));
      }
      return Fail(Wrapf(ErrnoError(errno, "flock", path), "trava de atualizacao: "));
    }
    UpdateLock l;
    l.fd_ = std::move(*fd);
    return l;
  }

 private:
  UniqueFd fd_;
};

using Steady = std::chrono::steady_clock;

// The time left until `deadline`, rounded up to the millisecond; zero once
// it has passed.
std::chrono::milliseconds leftUntil(Steady::time_point deadline) {
  auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// A failure that came with (or after) the deadline names the limit it hit.
Error withLimit(const Error& e, Steady::time_point deadline, std::chrono::milliseconds limit, std::string_view what) {
  if (Steady::now() < deadline) return e;
  return Error(fmt::format("{} (limite de {} para toda a {})", e.message(), base::FormatDuration(limit), what), e);
}

// An attacker-chosen text in a message: quoted, and cut short.
std::string shown(std::string_view text) {
  constexpr size_t kMax = 200;
  if (text.size() <= kMax) return base::Quote(text);
  return base::Quote(text.substr(0, kMax)) + "...";
}

// Why `url` is not a download address a release writes, or nothing: a
// plain https address (lower-case scheme, a host and an optional port, no
// credentials, no fragment) with a path, in printable ASCII without the
// characters an address never holds, percent escapes well formed.
std::optional<std::string> badURL(std::string_view url) {
  if (url.size() > kMaxURLBytes) return fmt::format("mais longa que {} bytes", kMaxURLBytes);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}#").find(static_cast<char>(c)) != std::string_view::npos) {
      return fmt::format("caractere {} nao permitido (posicao {})", base::Quote(url.substr(i, 1)), i + 1);
    }
    if (c == '%' && (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2]))) {
      return fmt::format("escape % malformado (posicao {})", i + 1);
    }
  }
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::string("esperado um endereco https://");
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  if (end == std::string_view::npos || rest[end] != '/') return std::string("sem caminho apos o servidor");
  if (auth.find('@') != std::string_view::npos) return std::string("credenciais no endereco nao sao aceitas");
  std::string_view host, port;
  bool has_port = false;
  constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::string("servidor invalido");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("servidor invalido");
      has_port = true;
      port = after.substr(1);
    }
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return std::string("servidor invalido");
    }
  } else {
    size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = auth.substr(colon + 1);
    }
    if (host.find_first_not_of(kNameChars) != std::string_view::npos) return std::string("servidor invalido");
  }
  if (host.empty()) return std::string("sem servidor");
  if (has_port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
      return std::string("porta invalida");
    }
  }
  return std::nullopt;
}

bool lowerHexDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since the epoch.
std::string formatStamp(std::int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&tt, &tm) == nullptr) return std::to_string(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Exactly YYYY-MM-DDTHH:MM:SSZ, any year, as seconds since the epoch.
std::optional<std::int64_t> parseStamp(std::string_view text, int* year = nullptr) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  std::tm want = tm;
  time_t t = ::timegm(&tm);
  // timegm normalises 02-30 into March: such a date is not one.
  if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
      tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec) {
    return std::nullopt;
  }
  if (year != nullptr) *year = num(0, 4);
  return static_cast<std::int64_t>(t);
}

std::string lowerASCII(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void syncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

Result<std::string> resolveRegularFile(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(ErrnoError(errno, "realpath", path));
  if (!base::IsRegularFile(buf)) return Fail(Errorf("{} nao e um arquivo regular", buf));
  return std::string(buf);
}

}  // namespace

Status VerifyManifestSignature(std::string_view manifest, std::string_view signature,
                               const std::vector<std::string>& public_keys) {
  std::optional<Error> refused;
  for (const auto& key : public_keys) {
    if (key.empty()) continue;
    auto st = VerifyManifestSignature(manifest, signature, key);
    if (st) return {};
    // A broken key or signature says more than "does not match".
    if (!refused || refused->message() == kRefusedMessage) refused = st.error();
  }
  if (!refused) return Fail(Error(kNoKeyMessage));
  return Fail(*refused);
}

Status VerifyManifestSignature(std::string_view manifest, std::string_view signature, std::string_view public_key_pem) {
  if (public_key_pem.empty()) return Fail(Error(kNoKeyMessage));
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Bio bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  // A public key never asks for a passphrase; never prompt for one either.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr) : nullptr, &EVP_PKEY_free);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(Error("chave publica de atualizacao invalida (esperada uma chave Ed25519 em PEM)"));
  }
  if (signature.size() != kSignatureBytes) {
    return Fail(Errorf("manifesto recusado: assinatura invalida (esperados {} bytes, recebidos {})", kSignatureBytes,
                       signature.size()));
  }
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself: no separate digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("manifesto recusado: falha ao iniciar a verificacao da assinatura"));
  }
  int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
  ERR_clear_error();
  if (verified != 1) return Fail(Error(kRefusedMessage));
  return {};
}

Result<VersionInfo> DecodeVersionInfo(std::string_view body) {
  nlohmann::ordered_json j;
  try {
    // Reading from a stream parses one value and leaves whatever follows it.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  VersionInfo info;
  if (j.is_null()) return info;
  if (!j.is_object()) return Fail(Errorf("esperado um objeto JSON, obtido {}", j.type_name()));
  for (const auto& [key, value] : j.items()) {
    std::string k = lowerASCII(key);
    if (k == "size") {
      if (value.is_null()) {
        info.Size.reset();
        continue;
      }
      if (!value.is_number_unsigned()) {
        return Fail(Errorf("campo {} deve ser um numero inteiro nao negativo, obtido {}", key, value.dump()));
      }
      info.Size = value.get<std::uint64_t>();
      continue;
    }
    std::string* field = k == "version"   ? &info.Version
                         : k == "url"     ? &info.URL
                         : k == "sha256"  ? &info.SHA256
                         : k == "created" ? &info.Created
                                          : nullptr;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return Fail(Errorf("campo {} deve ser texto, obtido {}", key, value.type_name()));
    *field = value.get<std::string>();
  }
  return info;
}

std::optional<BuildVersion> ParseBuildVersion(std::string_view text) {
  // Each number: digits without a sign, at most 9 of them (no overflow).
  auto number = [&](std::uint64_t& out) {
    size_t n = 0;
    out = 0;
    while (n < text.size() && n < 10 && text[n] >= '0' && text[n] <= '9') out = out * 10 + (text[n++] - '0');
    if (n == 0 || n > 9) return false;
    text.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
  };
  BuildVersion v;
  if (!literal('v') || !number(v.major) || !literal('.') || !number(v.minor) || !literal('.') || !number(v.patch)) {
    return std::nullopt;
  }
  if (text.empty()) return v;
  // The hash is a commit's abbreviated name: at most the 40 digits of a whole one.
  if (!literal('-') || !number(v.commits) || !literal('-') || !literal('g') || text.empty() || text.size() > 40) {
    return std::nullopt;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> ParseCreated(std::string_view text) {
  int year = 0;
  auto t = parseStamp(text, &year);
  if (!t || year < kMinCreatedYear || year > kMaxCreatedYear) return std::nullopt;
  return t;
}

Status ValidateVersionInfo(const VersionInfo& info) {
  std::vector<std::string> missing;
  if (info.Version.empty()) missing.emplace_back("version");
  if (info.Created.empty()) missing.emplace_back("created");
  if (!info.Size) missing.emplace_back("size");
  if (info.URL.empty()) missing.emplace_back("url");
  if (info.SHA256.empty()) missing.emplace_back("sha256");
  if (!missing.empty()) return Fail(Errorf("manifesto recusado: faltam os campos {}", base::Join(missing, ", ")));
  if (!ParseBuildVersion(info.Version)) {
    return Fail(Errorf("manifesto recusado: versao {} fora do formato v<maior>.<menor>.<correcao>[-<n>-g<hash>]",
                       shown(info.Version)));
  }
  if (!ParseCreated(info.Created)) {
    return Fail(Errorf("manifesto recusado: data de criacao {} fora do formato AAAA-MM-DDTHH:MM:SSZ (anos {} a {})",
                       shown(info.Created), kMinCreatedYear, kMaxCreatedYear));
  }
  if (*info.Size < kMinDownloadBytes || *info.Size > kMaxDownloadBytes) {
    return Fail(Errorf("manifesto recusado: tamanho {} fora do intervalo aceito ({} a {} bytes)", *info.Size,
                       kMinDownloadBytes, kMaxDownloadBytes));
  }
  if (auto why = badURL(info.URL)) {
    return Fail(Errorf("manifesto recusado: url {} invalida: {}", shown(info.URL), *why));
  }
  if (!lowerHexDigest(info.SHA256)) {
    return Fail(Errorf("manifesto recusado: sha256 {} fora do formato (64 digitos hexadecimais minusculos)",
                       shown(info.SHA256)));
  }
  return {};
}

Updater::Updater(std::string current_version, log::Logger& logger, UpdaterOptions opts)
    : current_(std::move(current_version)), logger_(&logger), opts_(std::move(opts)) {}

Updater NewUpdater(std::string current_version, log::Logger& logger) {
  return Updater(std::move(current_version), logger, UpdaterOptions{});
}
Updater NewUpdater(std::string current_version, log::Logger& logger, UpdaterOptions opts) {
  return Updater(std::move(current_version), logger, std::move(opts));
}

net::HttpClient Updater::httpClient(std::chrono::milliseconds timeout) const {
  net::HttpClient c;
  c.timeout = timeout;
  c.ca_file = opts_.ca_file;
  return c;
}

Result<VersionInfo> Updater::fetchVersionInfo(Deadline deadline) const {
  // Without a key nothing can be verified: refuse before asking any server.
  bool any_key = false;
  for (const auto& k : opts_.public_keys) any_key = any_key || !k.empty();
  if (!any_key) return Fail(Error(kNoKeyMessage));
  // The manifest decides what gets installed. Its signature, made offline
  // with the release key, is what vouches for it; verified HTTPS (redirects
  // included) only keeps the exchange private and intact. Both requests
  // share one deadline.
  auto get = [&](const std::string& url, net::BodyHandler& body) -> std::expected<void, net::HttpFailure> {
    auto left = leftUntil(deadline);
    if (left.count() <= 0) {
      return std::unexpected(net::HttpFailure{Errorf("Get {}: tempo limite excedido", base::Quote(url)), true});
    }
    net::HttpClient client = httpClient(left);
    client.protocols = "https";
    return client.Get(url, body);
  };
  SmallBody body(kMaxManifestBytes);
  if (auto r = get(opts_.manifest_url, body); !r) {
    if (r.error().transport) return Fail(Wrapf(r.error().error, "verificando atualizacao: "));
    return Fail(r.error().error);
  }
  SmallBody signature(kMaxSignatureBody);
  if (auto r = get(opts_.manifest_url + kSignatureSuffix, signature); !r) {
    if (r.error().transport) return Fail(Wrapf(r.error().error, "verificando atualizacao: "));
    return Fail(Wrapf(r.error().error, "manifesto recusado: assinatura indisponivel: "));
  }
  // Checked over the bytes exactly as served, before anything reads them.
  if (auto st = VerifyManifestSignature(body.body, signature.body, opts_.public_keys); !st) return Fail(st.error());
  auto info = DecodeVersionInfo(body.body);
  if (!info) return Fail(Wrapf(info.error(), "decodificando resposta: "));
  if (auto st = ValidateVersionInfo(*info); !st) return Fail(st.error());
  return *info;
}

Status Updater::download(const std::string& url, const std::string& dest, std::uint64_t size, const std::string& sha256,
                         Deadline deadline) const {
  FileBody body(dest);
  auto fail = [&](const Error& e) {
    if (body.created()) ::unlink(dest.c_str());
    return Fail(e);
  };
  auto left = leftUntil(deadline);
  if (left.count() <= 0) return fail(Errorf("download falhou: Get {}: tempo limite excedido", base::Quote(url)));
  // HTTPS only, redirects included: the digest vouches for the bytes, but a
  // plain hop would let anyone on the path stall or flood the transfer.
  net::HttpClient client = httpClient(left);
  client.protocols = "https";
  client.body_size = size;
  if (auto r = client.Get(url, body); !r) return fail(Wrapf(r.error().error, "download falhou: "));
  if (auto st = body.Sync(); !st) return fail(Wrapf(st.error(), "download falhou: "));
  if (body.written() != size) {
    return fail(Errorf("download falhou: download truncado: {} bytes (esperados {})", body.written(), size));
  }
  // The digest of the very file that gets renamed into place, read back
  // from it through the descriptor it was written with.
  auto got = body.Digest();
  if (!got) return fail(Wrapf(got.error(), "verificacao SHA256 falhou: "));
  if (*got != sha256) {
    return fail(Errorf("verificacao SHA256 falhou: hash SHA256 nao confere: esperado {}, obtido {}", sha256, *got));
  }
  // Executable only now that its digest is the signed one.
  if (auto st = body.MakeExecutable(); !st) return fail(Wrapf(st.error(), "preparando o novo binario: "));
  return {};
}

Status Updater::verifySHA256(const std::string& path, const std::string& expected) const {
  auto got = base::FileSHA256(path);
  if (!got) return Fail(got.error());
  if (*got != expected) return Fail(Errorf("hash SHA256 nao confere: esperado {}, obtido {}", expected, *got));
  return {};
}

std::int64_t Updater::now() const {
  auto t = opts_.clock != nullptr ? opts_.clock->Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<Updater::Record> Updater::readRecord() const {
  const std::string path = base::JoinPath(opts_.state_dir, kCreatedFile);
  constexpr std::string_view kWhat = "o registro da ultima atualizacao";
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 && errno == ENOENT) return Record{};
  auto fd = openStateFile(path, O_RDONLY, kWhat);
  if (!fd) return Fail(fd.error());
  // A creation time and a line end; anything much longer is no record.
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd->get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Wrapf(ErrnoError(errno, "read", path), "lendo o registro da ultima atualizacao: "));
  std::string text(buf, static_cast<size_t>(n));
  std::string trimmed(base::TrimSpace(text));
  auto newest = parseStamp(trimmed);
  if (!newest || static_cast<size_t>(n) == sizeof buf) {
    return Fail(Errorf("registro da ultima atualizacao ilegivel ({}: {}); confira o arquivo ou remova-o", path,
                       shown(trimmed)));
  }
  struct stat st {};
  Record r;
  r.sound = ::fstat(fd->get(), &st) == 0 && (st.st_mode & 07777) == 0600 && text == trimmed + "\n";
  // Later than this host's clock allows: not a time a manifest that passed
  // every check could have left (an earlier qorctl remembered a manifest
  // from a signing machine with a wrong clock, or this host's clock went
  // back). It is no limit, and the next manifest accepted replaces it.
  if (*newest > now() + kMaxClockSkew.count()) {
    r.sound = false;
    r.ignored = trimmed;
    return r;
  }
  r.newest = *newest;
  return r;
}

Status Updater::checkFreshness(const VersionInfo& info) const {
  auto created = ParseCreated(info.Created);
  if (!created) return Fail(Errorf("data de criacao invalida: {}", shown(info.Created)));
  const std::int64_t now_s = now();
  if (*created > now_s + kMaxClockSkew.count()) {
    return Fail(
        Errorf("manifesto recusado: criado em {}, depois do horario atual deste host ({}); o relogio da "
               "maquina que assinou a versao ou o deste host esta errado",
               info.Created, formatStamp(now_s)));
  }
  auto record = readRecord();
  if (!record) return Fail(record.error());
  if (!record->ignored.empty()) {
    logger_->Warn("registro da ultima atualizacao no futuro ignorado",
                  {{"arquivo", base::JoinPath(opts_.state_dir, kCreatedFile)},
                   {"registro", record->ignored},
                   {"agora", formatStamp(now_s)}});
  }
  if (record->newest && *created < *record->newest) {
    return Fail(
        Errorf("manifesto recusado: criado em {}, antes do mais recente ja aceito ({}); o servidor de download esta "
               "servindo um manifesto antigo",
               info.Created, formatStamp(*record->newest)));
  }
  return {};
}

Status Updater::recordCreated(const VersionInfo& info) const {
  const std::string path = base::JoinPath(opts_.state_dir, kCreatedFile);
  auto created = ParseCreated(info.Created);
  if (!created) return Fail(Errorf("data de criacao invalida: {}", shown(info.Created)));
  auto record = readRecord();
  if (!record) return Fail(record.error());
  if (record->newest && (*created < *record->newest || (*created == *record->newest && record->sound))) return {};
  if (auto st = base::MkdirAll(opts_.state_dir, 0755); !st) {
    return Fail(Wrapf(st.error(), "registrando a data do manifesto: "));
  }
  // A new file of its own, mode 0600: a link at the name is replaced, never
  // followed, and whatever mode an earlier file had is not kept.
  auto file = base::AtomicFile::Create(path, 0600, {.keep_existing = false, .follow_link = false});
  if (!file) return Fail(Wrapf(file.error(), "registrando a data do manifesto: "));
  if (auto st = file->Write(info.Created + "\n"); !st)
    return Fail(Wrapf(st.error(), "registrando a data do manifesto: "));
  if (auto st = file->Commit(); !st) return Fail(Wrapf(st.error(), "registrando a data do manifesto: "));
  return {};
}

Result<CheckResult> Updater::check(Deadline deadline, std::chrono::milliseconds limit, std::string_view what) const {
  auto info = fetchVersionInfo(deadline);
  if (!info) return Fail(withLimit(info.error(), deadline, limit, what));
  if (auto st = checkFreshness(*info); !st) return Fail(st.error());
  CheckResult r{*info};
  auto published = ParseBuildVersion(info->Version);  // checked with the manifest
  auto own = ParseBuildVersion(current_);
  if (!own) {
    // A build outside the release form (a developer's) is older than any release.
    r.available = true;
  } else {
    r.available = *published > *own;
    r.older = *published < *own;
  }
  return r;
}

Result<CheckResult> Updater::Check() const {
  auto r = check(Steady::now() + opts_.check_timeout, opts_.check_timeout, "verificacao");
  if (!r) return r;
  // An older version is reported, not accepted: its time is not remembered.
  if (!r->older) {
    if (auto st = recordCreated(r->info); !st) return Fail(st.error());
  }
  return r;
}

Result<std::string> Updater::targetPath() const {
  auto self = resolveRegularFile(opts_.self_exe);
  if (self) return self;
  auto fallback = resolveRegularFile(opts_.fallback_exe);
  if (fallback) return fallback;
  return Fail(Wrapf(self.error(), "localizando o executavel em uso (alternativa {}: {}): ", opts_.fallback_exe,
                    fallback.error().message()));
}

Status Updater::checkStarts(const std::string& path, const std::string& version,
                            std::chrono::milliseconds timeout) const {
  base::RealProcessRunner real;
  base::ProcessRunner& runner = opts_.runner != nullptr ? *opts_.runner : real;
  auto cmd = base::Command::Combined({path, "version"});
  cmd.timeout = timeout;
  auto out = runner.Run(cmd);
  std::string said(base::TrimSpace(out.out));
  if (said.size() > 200) said = said.substr(0, 200) + "...";
  if (!out.ok()) return Fail(Errorf("{} version falhou ({}): {}", path, out.error->message(), base::Quote(said)));
  if (!out.out.starts_with("qorctl " + version + " ")) {
    return Fail(Errorf("{} version respondeu {}, esperado qorctl {}", path, base::Quote(said), version));
  }
  return {};
}

namespace {

// A name the update is about to use next to the executable must be free, a
// file or a link (removed, never followed); anything else (a directory) is
// left alone and stops the update before it downloads anything.
Status sideNameUsable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError(errno, "lstat", path));
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  return Fail(
      Errorf("{} existe e nao e um arquivo comum nem um link; a atualizacao usa esse nome: remova-o (nada foi "
             "alterado)",
             path));
}

// The rollback copy: a second name for the running executable where a hard
// link can be made, a byte copy with its mode otherwise. Whatever had the
// name is removed first, never written through; a copy is created afresh.
Status makeRollbackCopy(const std::string& target, const std::string& old) {
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(errno, "unlink", old));
  if (::link(target.c_str(), old.c_str()) == 0) return {};
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat", target));
  UniqueFd out(::open(old.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(ErrnoError(errno, "open", old));
  Status st2 = [&]() -> Status {
    if (auto s = base::CopyInto(target, out.get(), old); !s) return s;
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return Fail(ErrnoError(errno, "chmod", old));
    if (::fsync(out.get()) != 0) return Fail(ErrnoError(errno, "fsync", old));
    return out.Close(old);
  }();
  if (!st2) ::unlink(old.c_str());
  return st2;
}

}  // namespace

Result<UpdateResult> Updater::Update() const {
  const auto start = Steady::now();
  const Deadline deadline = start + opts_.update_timeout;
  auto lock = UpdateLock::Take(opts_.state_dir);
  if (!lock) return Fail(lock.error());
  // The check within its own limit, and within the update's.
  const bool check_first = opts_.check_timeout <= opts_.update_timeout;
  auto checked = check_first ? check(start + opts_.check_timeout, opts_.check_timeout, "verificacao")
                             : check(deadline, opts_.update_timeout, "atualizacao");
  if (!checked) return Fail(checked.error());
  const VersionInfo& info = checked->info;
  if (checked->older) {
    if (!opts_.allow_downgrade) {
      return Fail(Errorf(
          "a versao publicada {} e anterior a esta ({}); nada foi instalado (use --allow-downgrade para voltar a ela)",
          info.Version, current_));
    }
    logger_->Warn("voltando a uma versao anterior", {{"versao", info.Version}, {"atual", current_}});
  } else if (!checked->available) {
    if (auto st = recordCreated(info); !st) return Fail(st.error());
    return UpdateResult{info, false};
  } else {
    logger_->Info("nova versao disponivel", {{"versao", info.Version}});
  }
  const std::uint64_t size = *info.Size;  // checked with the manifest

  auto resolved = targetPath();
  if (!resolved) return Fail(resolved.error());
  const std::string target = *resolved;
  const std::string dir = base::DirName(target);
  const std::string fresh = target + ".new";
  const std::string old = target + ".old";
  auto stage = [&](std::string_view name) {
    if (opts_.on_stage) opts_.on_stage(name, target);
  };
  for (const auto& side : {fresh, old}) {
    if (auto st = sideNameUsable(side); !st) return Fail(st.error());
  }

  // Room for the download (the rollback copy is a hard link where it can be).
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0) {
    std::uint64_t avail = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (avail < size) {
      return Fail(
          Errorf("espaco livre insuficiente em {}: {} bytes livres, o download precisa de {}", dir, avail, size));
    }
  }

  if (auto st = download(info.URL, fresh, size, info.SHA256, deadline); !st) {
    // Only the transfer runs against the clock.
    if (!st.error().message().starts_with("download falhou: Get ")) return Fail(st.error());
    return Fail(withLimit(st.error(), deadline, opts_.update_timeout, "atualizacao"));
  }
  stage("downloaded");

  // The rollback copy is a second name for the current file (a copy where
  // hard links are not possible), so the target keeps naming the old
  // executable until the rename below replaces it in one step. Without it
  // a new build that fails could not be undone: the update stops here.
  if (auto st = makeRollbackCopy(target, old); !st) {
    ::unlink(fresh.c_str());
    return Fail(
        Wrapf(st.error(), "copia de seguranca do executavel em uso ({}) nao foi feita, nada foi alterado: ", old));
  }
  auto discard = [&] {
    ::unlink(old.c_str());
    ::unlink(fresh.c_str());
  };
  if (Steady::now() >= deadline) {
    discard();
    return Fail(Errorf("limite de {} para toda a atualizacao excedido antes da troca do binario; nada foi alterado",
                       base::FormatDuration(opts_.update_timeout)));
  }
  stage("before-swap");

  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    Error err = ErrnoError(errno, "rename", fresh);
    // The target was never touched; only the extra names go.
    discard();
    return Fail(Wrapf(err, "substituindo binario: "));
  }
  syncDir(dir);
  stage("after-swap");

  // The installed file must be the signed one and must run (within what is
  // left of the update); otherwise the previous file goes back.
  Status installed = verifySHA256(target, info.SHA256);
  std::string what = "verificacao pos-instalacao falhou";
  if (installed) {
    auto left = std::max(leftUntil(deadline), std::chrono::milliseconds(1));
    installed = checkStarts(target, info.Version, std::min(opts_.start_timeout, left));
    what = "o novo binario nao iniciou";
  }
  if (!installed) {
    if (::rename(old.c_str(), target.c_str()) != 0) {
      Error why = ErrnoError(errno, "rename", old);
      return Fail(
          Error(fmt::format("{}, rollback nao aplicado ({}): {}", what, why.message(), installed.error().message()),
                installed.error()));
    }
    syncDir(dir);
    return Fail(Wrapf(installed.error(), "{}, rollback aplicado: ", what));
  }
  ::unlink(old.c_str());
  syncDir(dir);
  // Remembered only now that the build it names is in place and runs. The
  // update itself is done: a record that cannot be written is told, not
  // undone.
  if (auto st = recordCreated(info); !st) {
    logger_->Warn("data do manifesto nao registrada", {{"erro", st.error().message()}});
  }
  logger_->Info("atualizado com sucesso", {{"versao", info.Version}});
  return UpdateResult{info, true};
}

}  // namespace qor::selfupdate
