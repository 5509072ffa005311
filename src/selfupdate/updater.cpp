#include "selfupdate/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace qor::selfupdate {

namespace {

using base::UniqueFd;

// A small body held in memory (the manifest, its signature), refused once it
// grows past `limit` bytes.
class SmallBody : public BodyHandler {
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

constexpr const char* kNoKeyMessage =
    "este qorctl foi compilado sem chave publica de atualizacao e recusa toda atualizacao; "
    "instale uma versao publicada";

// Streams the executable into its destination file, created only once the
// server has answered 200.
class FileBody : public BodyHandler {
 public:
  explicit FileBody(std::string path) : path_(std::move(path)) {}
  Status Begin(long status) override {
    if (status != 200) return Fail(Errorf("download retornou status {}", status));
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(ErrnoError(errno, "open", path_));
    fd_.reset(fd);
    return {};
  }
  Status Write(std::string_view chunk) override {
    if (auto st = base::WriteAll(fd_.get(), chunk, path_); !st) return st;
    written_ += static_cast<std::int64_t>(chunk.size());
    return {};
  }
  // Makes the file durable and closes it.
  Status Finish() {
    if (::fsync(fd_.get()) != 0) return Fail(Wrapf(ErrnoError(errno, "fsync", path_), "fsync do download: "));
    if (::close(fd_.release()) != 0) {
      return Fail(Wrapf(ErrnoError(errno, "close", path_), "fechando download: "));
    }
    return {};
  }
  std::int64_t written() const { return written_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::int64_t written_ = 0;
};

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
  if (verified != 1) {
    return Fail(Error("manifesto recusado: assinatura nao confere com a chave publica de atualizacao deste qorctl"));
  }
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
    std::string* field = k == "version"  ? &info.Version
                         : k == "url"    ? &info.URL
                         : k == "sha256" ? &info.SHA256
                                         : nullptr;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return Fail(Errorf("campo {} deve ser texto, obtido {}", key, value.type_name()));
    *field = value.get<std::string>();
  }
  return info;
}

Result<std::string> FileSHA256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError(errno, "open", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail(Error("sha256: falha ao iniciar"));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Fail(Error("sha256: falha ao concluir"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

Updater::Updater(std::string current_version, log::Logger& logger, UpdaterOptions opts)
    : current_(std::move(current_version)), logger_(&logger), opts_(std::move(opts)) {}

Updater NewUpdater(std::string current_version, log::Logger& logger) {
  return Updater(std::move(current_version), logger, UpdaterOptions{});
}
Updater NewUpdater(std::string current_version, log::Logger& logger, UpdaterOptions opts) {
  return Updater(std::move(current_version), logger, std::move(opts));
}

HttpClient Updater::httpClient(std::chrono::milliseconds timeout) const {
  HttpClient c;
  c.timeout = timeout;
  c.ca_file = opts_.ca_file;
  return c;
}

Result<VersionInfo> Updater::fetchVersionInfo() const {
  // Without a key nothing can be verified: refuse before asking any server.
  if (opts_.public_key.empty()) return Fail(Error(kNoKeyMessage));
  // The manifest decides what gets installed. Its signature, made offline
  // with the release key, is what vouches for it; verified HTTPS (redirects
  // included) only keeps the exchange private and intact.
  HttpClient client = httpClient(opts_.check_timeout);
  client.protocols = "https";
  SmallBody body(kMaxManifestBytes);
  if (auto r = client.Get(opts_.manifest_url, body); !r) {
    if (r.error().transport) return Fail(Wrapf(r.error().error, "verificando atualizacao: "));
    return Fail(r.error().error);
  }
  SmallBody signature(kMaxSignatureBody);
  if (auto r = client.Get(opts_.manifest_url + kSignatureSuffix, signature); !r) {
    return Fail(Wrapf(r.error().error, "manifesto recusado: assinatura indisponivel: "));
  }
  // Checked over the bytes exactly as served, before anything reads them.
  if (auto st = VerifyManifestSignature(body.body, signature.body, opts_.public_key); !st) return Fail(st.error());
  auto info = DecodeVersionInfo(body.body);
  if (!info) return Fail(Wrapf(info.error(), "decodificando resposta: "));
  return *info;
}

Status Updater::download(const std::string& url, const std::string& dest) const {
  // Plain HTTP is acceptable here: the digest from the manifest vouches for
  // the bytes. Other schemes (file, ftp, ...) are not.
  HttpClient client = httpClient(opts_.download_timeout);
  client.protocols = "http,https";
  FileBody body(dest);
  if (auto r = client.Get(url, body); !r) return Fail(r.error().error);
  if (auto st = body.Finish(); !st) return st;
  if (body.written() < kMinDownloadBytes) {
    return Fail(Errorf("download truncado: {} bytes (minimo esperado {})", body.written(), kMinDownloadBytes));
  }
  return {};
}

Status Updater::verifySHA256(const std::string& path, const std::string& expected) const {
  auto got = FileSHA256(path);
  if (!got) return Fail(got.error());
  if (*got != expected) return Fail(Errorf("hash SHA256 nao confere: esperado {}, obtido {}", expected, *got));
  return {};
}

Result<CheckResult> Updater::Check() const {
  auto info = fetchVersionInfo();
  if (!info) return Fail(info.error());
  return CheckResult{*info, info->Version != current_};
}

Result<std::string> Updater::targetPath() const {
  auto self = resolveRegularFile(opts_.self_exe);
  if (self) return self;
  auto fallback = resolveRegularFile(opts_.fallback_exe);
  if (fallback) return fallback;
  return Fail(Wrapf(self.error(), "localizando o executavel em uso (alternativa {}: {}): ", opts_.fallback_exe,
                    fallback.error().message()));
}

Result<VersionInfo> Updater::Update() const {
  auto checked = Check();
  if (!checked) return Fail(checked.error());
  const VersionInfo& info = checked->info;
  if (!checked->available) return info;
  logger_->Info("nova versao disponivel", {{"versao", info.Version}});

  auto resolved = targetPath();
  if (!resolved) return Fail(resolved.error());
  const std::string target = *resolved;
  const std::string fresh = target + ".new";
  const std::string old = target + ".old";
  auto stage = [&](std::string_view name) {
    if (opts_.on_stage) opts_.on_stage(name, target);
  };

  if (auto st = download(info.URL, fresh); !st) {
    ::unlink(fresh.c_str());
    return Fail(Wrapf(st.error(), "download falhou: "));
  }
  if (auto st = verifySHA256(fresh, info.SHA256); !st) {
    ::unlink(fresh.c_str());
    return Fail(Wrapf(st.error(), "verificacao SHA256 falhou: "));
  }
  (void)::chmod(fresh.c_str(), 0755);

  // The rollback copy is a second name for the current file (a copy where
  // hard links are not possible), so the target keeps naming the old
  // executable until the rename below replaces it in one step.
  ::unlink(old.c_str());
  bool have_old = ::link(target.c_str(), old.c_str()) == 0;
  if (!have_old) {
    ::unlink(old.c_str());
    // A copy with the same permission bits when a hard link cannot be made.
    have_old = static_cast<bool>(base::CopyFile(target, old, {.exclusive = true, .source_mode = true, .sync = true}));
    if (!have_old) ::unlink(old.c_str());
  }
  stage("before-swap");

  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    Error err = ErrnoError(errno, "rename", fresh);
    // The target was never touched; only the extra names go.
    if (have_old) ::unlink(old.c_str());
    ::unlink(fresh.c_str());
    return Fail(Wrapf(err, "substituindo binario: "));
  }
  (void)::chmod(target.c_str(), 0755);
  syncDir(base::DirName(target));
  stage("after-swap");

  if (auto st = verifySHA256(target, info.SHA256); !st) {
    if (!have_old || ::rename(old.c_str(), target.c_str()) != 0) {
      Error why = have_old ? ErrnoError(errno, "rename", old) : Error("sem copia do executavel anterior");
      return Fail(Error(fmt::format("verificacao pos-instalacao falhou, rollback nao aplicado ({}): {}", why.message(),
                                    st.error().message()),
                        st.error()));
    }
    syncDir(base::DirName(target));
    return Fail(Wrapf(st.error(), "verificacao pos-instalacao falhou, rollback aplicado: "));
  }
  ::unlink(old.c_str());
  syncDir(base::DirName(target));
  logger_->Info("atualizado com sucesso", {{"versao", info.Version}});
  return info;
}

}  // namespace qor::selfupdate
