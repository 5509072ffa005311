#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "config/reader.hpp"
#include "config/url.hpp"

namespace qor::config {

bool Exists(const std::string& path) { return base::PathExists(path); }

const Error& ErrNotFound() {
  static const Error err("arquivo de configuracao nao encontrado");
  return err;
}

Result<Config> Load(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Error(fmt::format("{}: {}", ErrNotFound().message(), path), ErrNotFound()));
  }
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrapf(text.error(), "lendo configuracao {}: ", path));
  auto cfg = ParseYAML(*text);
  if (!cfg) return Fail(Wrapf(cfg.error(), "parseando configuracao: "));
  if (auto v = Validate(*cfg); !v) return Fail(Wrapf(v.error(), "validando configuracao: "));
  return cfg;
}

Status Save(const Config& cfg, const std::string& path) {
  const std::string dir = base::DirName(path);
  if (auto st = base::MkdirAll(dir, 0750); !st) return Fail(Wrapf(st.error(), "criando diretorio {}: ", dir));
  auto text = Marshal(cfg);
  if (!text) return Fail(Wrapf(text.error(), "serializando configuracao: "));
  // The file holds every password of the platform: private to its owner,
  // also when an editor or a copy left it readable to others. The old text
  // is narrowed first, since it holds the same secrets. A link at the name
  // is replaced by the file, never written through.
  if (auto st = RestrictFileMode(path); !st) return Fail(Wrapf(st.error(), "gravando configuracao em {}: ", path));
  auto file = base::AtomicFile::Create(path, kFileMode, {.keep_existing = false});
  if (!file) return Fail(Wrapf(file.error(), "gravando configuracao em {}: ", path));
  if (auto st = file->Write(*text); !st) return Fail(Wrapf(st.error(), "gravando configuracao em {}: ", path));
  if (auto st = file->Commit(); !st) return Fail(Wrapf(st.error(), "gravando configuracao em {}: ", path));
  return {};
}

std::string PreviousPath(const std::string& path) { return path + ".prev"; }

Status SavePrevious(std::string_view text, const std::string& path) {
  const std::string prev = PreviousPath(path);
  auto file = base::AtomicFile::Create(prev, kFileMode, {.keep_existing = false, .follow_link = false});
  if (!file) return Fail(Wrapf(file.error(), "guardando a configuracao anterior em {}: ", prev));
  if (auto st = file->Write(text); !st)
    return Fail(Wrapf(st.error(), "guardando a configuracao anterior em {}: ", prev));
  if (auto st = file->Commit(); !st) return Fail(Wrapf(st.error(), "guardando a configuracao anterior em {}: ", prev));
  return {};
}

Status RestrictFileMode(const std::string& path) {
  struct stat st {};
  // A link is left as it is: what it names is not ours to narrow.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError(errno, "stat", path));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == kFileMode) return {};
  if (::chmod(path.c_str(), kFileMode) != 0) return Fail(ErrnoError(errno, "chmod", path));
  return {};
}

Status validateURL(const std::string& text) {
  auto u = ParseURL(text);
  if (!u) return Fail(u.error());
  if (u->Scheme.empty() || u->Host.empty()) return Fail(Errorf("URL deve ter scheme e host: {}", text));
  return {};
}

Status validatePort(int64_t port) {
  if (port < 1 || port > 65535) return Fail(Errorf("porta {} fora do range valido (1-65535)", port));
  return {};
}

std::vector<std::string> Problems(const Config& c) {
  std::vector<std::string> errs;
  if (c.Version.empty()) errs.push_back("version eh obrigatoria");
  if (c.Crypt.Key.empty()) errs.push_back("crypt.key eh obrigatoria");
  if (c.Platform.ImageTag.empty()) errs.push_back("platform.image_tag eh obrigatoria");
  if (!c.Platform.Registry.empty()) {
    if (auto st = ValidateRegistry(c.Platform.Registry); !st)
      errs.push_back(fmt::format("platform.registry invalido: {}", st.error().message()));
  }
  if (c.Platform.Orchestrator != kOrchestratorCompose && c.Platform.Orchestrator != kOrchestratorSwarm)
    errs.push_back("platform.orchestrator deve ser 'compose' ou 'swarm'");
  if (!c.Manager.BalancerURL.empty()) {
    if (auto st = validateURL(c.Manager.BalancerURL); !st)
      errs.push_back(fmt::format("manager.balancer_url invalida: {}", st.error().message()));
  }
  if (c.Manager.Threads < 1) errs.push_back("manager.threads deve ser >= 1");
  if (auto st = validatePort(c.Manager.HTTPPort); !st)
    errs.push_back(fmt::format("manager.http_port: {}", st.error().message()));
  if (auto st = validatePort(c.Manager.HTTPSPort); !st)
    errs.push_back(fmt::format("manager.https_port: {}", st.error().message()));
  if (c.Worker.WorkThreads < 1) errs.push_back("worker.work_threads deve ser >= 1");
  if (c.Worker.SelfThreads < 1) errs.push_back("worker.self_threads deve ser >= 1");
  if (c.Worker.Replicas < 1) errs.push_back("worker.replicas deve ser >= 1");
  if (c.AlertReport.Threads < 1) errs.push_back("alert_report.threads deve ser >= 1");
  // Catalogue order, so that the same file always gives the same report.
  for (const auto& e : kServiceCatalogue) {
    const InfraServiceConfig& s = c.Services.*e.field;
    const std::string name = fmt::format("services.{}", e.key);
    if (s.Mode != kModeLocal && s.Mode != kModeExternal)
      errs.push_back(fmt::format("{}.mode deve ser 'local' ou 'external'", name));
    if (s.Host.empty()) errs.push_back(fmt::format("{}.host eh obrigatorio", name));
    if (auto st = validatePort(s.Port); !st) errs.push_back(fmt::format("{}.port: {}", name, st.error().message()));
  }
  // Named by key only: the value may be a secret.
  for (const auto& k : Keys()) {
    if (k.kind != KeyKind::Text) continue;
    if (auto ch = ControlCharacter(k.Text(c))) {
      errs.push_back(fmt::format(
          "{} contem um caractere de controle (0x{:02x}); quebras de linha, tabulacoes e outros caracteres de "
          "controle nao sao aceitos",
          k.name, *ch));
    }
  }
  return errs;
}

Error ProblemsError(const std::vector<std::string>& problems) {
  std::string text = "erros de validacao:\n";
  for (const auto& m : problems) text += "  - " + m + "\n";
  return Error(std::move(text));
}

Status Validate(const Config& c) {
  auto errs = Problems(c);
  if (errs.empty()) return {};
  return Fail(ProblemsError(errs));
}

}  // namespace qor::config
