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
// created afresh, readable by root alone until its digest has been checked.
class FileBody : public net::BodyHandler {
 public:
  explicit FileBody(std::string path) : path_(std::move(path)) {}
  Status Begin(long status) override {
    if (status != 200) return Fail(Errorf("download retornou status {}", status));
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(errno, "unlink", path_));
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  // Makes the file durable and closes it.
  Status Finish() {
    if (::fsync(fd_.get()) != 0) return Fail(Wrapf(ErrnoError(errno, "fsync", path_), "fsync do download: "));
    if (::close(fd_.release()) != 0) {
      return Fail(Wrapf(ErrnoError(errno, "close", path_), "fechando download: "));
    }
    return {};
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

// Held for the whole of an update: a second one started meanwhile fails at
// once instead of racing the first over the same files.
class UpdateLock {
 public:
  static Result<UpdateLock> Take(const std::string& dir) {
    if (auto st = base::MkdirAll(dir, 0755); !st) return Fail(Wrapf(st.error(), "trava de atualizacao: "));
    std::string path = base::JoinPath(dir, kLockFile);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Fail(Wrapf(ErrnoError(errno, "open", path), "trava de atualizacao: "));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(Errorf("outra atualizacao do qorctl esta em andamento (trava {}); aguarde ela terminar", path));
      }
      return Fail(Wrapf(ErrnoError(errno, "flock", path), "trava de atualizacao: "));
    }
    UpdateLock l;
    l.fd_ = std::move(fd);
    return l;
  }

 private:
  UniqueFd fd_;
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
  if (!literal('-') || !number(v.commits) || !literal('-') || !literal('g') || text.empty()) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> ParseCreated(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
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
  return static_cast<std::int64_t>(t);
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
                       base::Quote(info.Version)));
  }
  if (!ParseCreated(info.Created)) {
    return Fail(Errorf("manifesto recusado: data de criacao {} fora do formato AAAA-MM-DDTHH:MM:SSZ",
                       base::Quote(info.Created)));
  }
  if (*info.Size < kMinDownloadBytes || *info.Size > kMaxDownloadBytes) {
    return Fail(Errorf("manifesto recusado: tamanho {} fora do intervalo aceito ({} a {} bytes)", *info.Size,
                       kMinDownloadBytes, kMaxDownloadBytes));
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

Result<VersionInfo> Updater::fetchVersionInfo() const {
  // Without a key nothing can be verified: refuse before asking any server.
  bool any_key = false;
  for (const auto& k : opts_.public_keys) any_key = any_key || !k.empty();
  if (!any_key) return Fail(Error(kNoKeyMessage));
  // The manifest decides what gets installed. Its signature, made offline
  // with the release key, is what vouches for it; verified HTTPS (redirects
  // included) only keeps the exchange private and intact.
  net::HttpClient client = httpClient(opts_.check_timeout);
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
  if (auto st = VerifyManifestSignature(body.body, signature.body, opts_.public_keys); !st) return Fail(st.error());
  auto info = DecodeVersionInfo(body.body);
  if (!info) return Fail(Wrapf(info.error(), "decodificando resposta: "));
  if (auto st = ValidateVersionInfo(*info); !st) return Fail(st.error());
  return *info;
}

Status Updater::download(const std::string& url, const std::string& dest, std::uint64_t size) const {
  // HTTPS only, redirects included: the digest vouches for the bytes, but a
  // plain hop would let anyone on the path stall or flood the transfer.
  net::HttpClient client = httpClient(opts_.download_timeout);
  client.protocols = "https";
  client.body_size = size;
  FileBody body(dest);
  auto fail = [&](const Error& e) {
    if (body.created()) ::unlink(dest.c_str());
    return Fail(e);
  };
  if (auto r = client.Get(url, body); !r) return fail(r.error().error);
  if (auto st = body.Finish(); !st) return fail(st.error());
  if (body.written() != size) {
    return fail(Errorf("download truncado: {} bytes (esperados {})", body.written(), size));
  }
  return {};
}

Status Updater::verifySHA256(const std::string& path, const std::string& expected) const {
  auto got = base::FileSHA256(path);
  if (!got) return Fail(got.error());
  if (*got != expected) return Fail(Errorf("hash SHA256 nao confere: esperado {}, obtido {}", expected, *got));
  return {};
}

Status Updater::checkFreshness(const VersionInfo& info) const {
  const std::string path = base::JoinPath(opts_.state_dir, kCreatedFile);
  auto created = ParseCreated(info.Created);
  if (!created) return Fail(Errorf("data de criacao invalida: {}", base::Quote(info.Created)));
  std::optional<std::int64_t> newest;
  std::string newest_text;
  if (auto text = base::ReadFile(path)) {
    newest_text = std::string(base::TrimSpace(*text));
    newest = ParseCreated(newest_text);
    if (!newest) {
      return Fail(Errorf("registro da ultima atualizacao ilegivel ({}: {}); confira o arquivo ou remova-o", path,
                         base::Quote(newest_text)));
    }
  } else if (base::PathExists(path)) {
    return Fail(Wrapf(text.error(), "lendo o registro da ultima atualizacao: "));
  }
  if (newest && *created < *newest) {
    return Fail(
        Errorf("manifesto recusado: criado em {}, antes do mais recente ja aceito ({}); o servidor de download esta "
               "servindo um manifesto antigo",
               info.Created, newest_text));
  }
  if (newest && *created == *newest) return {};
  if (auto st = base::MkdirAll(opts_.state_dir, 0755); !st) {
    return Fail(Wrapf(st.error(), "registrando a data do manifesto: "));
  }
  if (auto st = base::WriteFile(path, info.Created + "\n", 0600); !st) {
    return Fail(Wrapf(st.error(), "registrando a data do manifesto: "));
  }
  return {};
}

Result<CheckResult> Updater::Check() const {
  auto info = fetchVersionInfo();
  if (!info) return Fail(info.error());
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

Result<std::string> Updater::targetPath() const {
  auto self = resolveRegularFile(opts_.self_exe);
  if (self) return self;
  auto fallback = resolveRegularFile(opts_.fallback_exe);
  if (fallback) return fallback;
  return Fail(Wrapf(self.error(), "localizando o executavel em uso (alternativa {}: {}): ", opts_.fallback_exe,
                    fallback.error().message()));
}

Status Updater::checkStarts(const std::string& path, const std::string& version) const {
  base::RealProcessRunner real;
  base::ProcessRunner& runner = opts_.runner != nullptr ? *opts_.runner : real;
  auto cmd = base::Command::Combined({path, "version"});
  cmd.timeout = opts_.start_timeout;
  auto out = runner.Run(cmd);
  std::string said(base::TrimSpace(out.out));
  if (said.size() > 200) said = said.substr(0, 200) + "...";
  if (!out.ok()) return Fail(Errorf("{} version falhou ({}): {}", path, out.error->message(), base::Quote(said)));
  if (!out.out.starts_with("qorctl " + version + " ")) {
    return Fail(Errorf("{} version respondeu {}, esperado qorctl {}", path, base::Quote(said), version));
  }
  return {};
}

Result<UpdateResult> Updater::Update() const {
  auto lock = UpdateLock::Take(opts_.state_dir);
  if (!lock) return Fail(lock.error());
  auto checked = Check();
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

  // Room for the download (the rollback copy is a hard link where it can be).
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0) {
    std::uint64_t avail = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (avail < size) {
      return Fail(
          Errorf("espaco livre insuficiente em {}: {} bytes livres, o download precisa de {}", dir, avail, size));
    }
  }

  if (auto st = download(info.URL, fresh, size); !st) return Fail(Wrapf(st.error(), "download falhou: "));
  if (auto st = verifySHA256(fresh, info.SHA256); !st) {
    ::unlink(fresh.c_str());
    return Fail(Wrapf(st.error(), "verificacao SHA256 falhou: "));
  }
  // Executable only now that its digest is the signed one.
  if (::chmod(fresh.c_str(), 0755) != 0) {
    Error err = ErrnoError(errno, "chmod", fresh);
    ::unlink(fresh.c_str());
    return Fail(Wrapf(err, "preparando o novo binario: "));
  }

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
  syncDir(dir);
  stage("after-swap");

  // The installed file must be the signed one and must run; otherwise the
  // previous file goes back.
  Status installed = verifySHA256(target, info.SHA256);
  std::string what = "verificacao pos-instalacao falhou";
  if (installed) {
    installed = checkStarts(target, info.Version);
    what = "o novo binario nao iniciou";
  }
  if (!installed) {
    if (!have_old || ::rename(old.c_str(), target.c_str()) != 0) {
      Error why = have_old ? ErrnoError(errno, "rename", old) : Error("sem copia do executavel anterior");
      return Fail(
          Error(fmt::format("{}, rollback nao aplicado ({}): {}", what, why.message(), installed.error().message()),
                installed.error()));
    }
    syncDir(dir);
    return Fail(Wrapf(installed.error(), "{}, rollback aplicado: ", what));
  }
  ::unlink(old.c_str());
  syncDir(dir);
  logger_->Info("atualizado com sucesso", {{"versao", info.Version}});
  return UpdateResult{info, true};
}

}  // namespace qor::selfupdate
