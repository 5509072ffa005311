#include "platform/prereqs.hpp"

#include "base/context.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"

namespace qor::platform {

namespace {

std::string trimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

struct OSRelease {
  std::string id;
  std::string version_id;
};

Result<OSRelease> readOSRelease(const std::string& path, bool first_id_only) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(text.error());
  OSRelease r;
  bool have_id = false;
  for (const auto& line : base::Split(*text, '\n')) {
    if (line.starts_with("ID=")) {
      if (first_id_only && have_id) continue;
      r.id = trimQuotes(std::string_view(line).substr(3));
      have_id = true;
    } else if (line.starts_with("VERSION_ID=")) {
      r.version_id = trimQuotes(std::string_view(line).substr(11));
    }
  }
  return r;
}

// The number before the first dot; 0 when there is none.
int64_t majorVersion(const std::string& version_id) {
  std::string_view v = version_id;
  if (auto dot = v.find('.'); dot != std::string_view::npos && dot > 0) v = v.substr(0, dot);
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    neg = v[i] == '-';
    ++i;
  }
  int64_t n = 0;
  bool digits = false;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    digits = true;
    if (n < INT64_MAX / 10) n = n * 10 + (v[i] - '0');
  }
  if (!digits) return 0;
  return neg ? -n : n;
}

bool isRHELLike(const std::string& id) {
  return id == "rhel" || id == "centos" || id == "rocky" || id == "almalinux" || id == "ol";
}

base::ProcessOutput runQuietly(base::ProcessRunner& runner, std::vector<std::string> argv) {
  base::Command c;
  c.argv = std::move(argv);
  c.out = base::Sink::Discard;
  c.err = base::Sink::Discard;
  return runner.Run(c);
}

void say(base::Terminal& term, std::string_view line) {
  term.Write(line);
  term.Write("\n");
}

// One installation step with its output on the operator's terminal.
Status runStep(base::ProcessRunner& runner, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = runner.Run(base::Command::Attached(argv));
  if (!out.ok()) return Fail(*out.error);
  return {};
}

struct Step {
  const char* progress;  // nullptr: no line
  std::vector<std::string> argv;
  const char* context;
};

Status runSteps(const base::Context& ctx, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    if (s.progress != nullptr) say(ctx.terminal, s.progress);
    std::vector<std::string> args(s.argv.begin() + 1, s.argv.end());
    if (auto st = runStep(ctx.runner, s.argv.front(), args); !st) return Fail(Wrapf(st.error(), "{}: ", s.context));
  }
  return {};
}

const char* kDockerPackages[] = {"docker-ce", "docker-ce-cli", "containerd.io", "docker-buildx-plugin",
                                 "docker-compose-plugin"};

std::vector<std::string> withPackages(std::vector<std::string> argv) {
  for (const char* p : kDockerPackages) argv.emplace_back(p);
  return argv;
}

Status installDockerDebian(const base::Context& ctx) {
  return runSteps(
      ctx, {
               {"  -> Atualizando lista de pacotes...", {"apt-get", "update", "-y"}, "Atualizando lista de pacotes"},
               {"  -> Instalando dependencias...",
                {"apt-get", "install", "-y", "ca-certificates", "curl", "gnupg"},
                "instalando dependencias"},
               {"  -> Criando diretorio de keyrings...",
                {"install", "-m", "0755", "-d", "/etc/apt/keyrings"},
                "criando diretorio de keyrings"},
               {"  -> Adicionando chave GPG do Docker...",
                {"bash", "-c", debianKeyCommand()},
                "adicionando chave GPG do Docker"},
               {"  -> Adicionando repositorio Docker...",
                {"bash", "-c", debianRepoCommand()},
                "adicionando repositorio Docker"},
               {"  -> Instalando Docker Engine...", {"apt-get", "update", "-y"}, "atualizando apt apos adicionar repo"},
               {nullptr, withPackages({"apt-get", "install", "-y"}), "instalando Docker Engine"},
           });
}

Status installDockerRHEL(const base::Context& ctx) {
  if (ctx.runner.LookPath("podman")) {
    say(ctx.terminal, "  -> Removendo podman (conflito com Docker CE)...");
    if (auto st = runStep(ctx.runner, "yum", {"remove", "-y", "podman", "buildah"}); !st)
      ctx.logger.Warn("remocao do podman falhou", {{"error", st.error()}});
  }
  return runSteps(
      ctx, {
               {"  -> Instalando dependencias...", {"yum", "install", "-y", "yum-utils"}, "instalando dependencias"},
               {"  -> Adicionando repositorio Docker...",
                {"yum-config-manager", "--add-repo", fmt::format("{}/linux/centos/docker-ce.repo", kDockerDownloadURL)},
                "adicionando repositorio Docker"},
               {"  -> Instalando Docker Engine...", withPackages({"yum", "install", "-y"}), "instalando Docker Engine"},
           });
}

}  // namespace

std::string debianKeyCommand() {
  // pipefail: a failed download must fail the step instead of leaving an empty key.
  return fmt::format(
      "set -o pipefail; curl -fsSL \"{}/linux/$(. /etc/os-release && echo \"$ID\")/gpg\" | "
      "gpg --dearmor --yes -o /etc/apt/keyrings/docker.gpg && chmod a+r /etc/apt/keyrings/docker.gpg",
      kDockerDownloadURL);
}

std::string debianRepoCommand() {
  return fmt::format(
      "set -o pipefail; echo \"deb [arch=$(dpkg --print-architecture) signed-by=/etc/apt/keyrings/docker.gpg] "
      "{}/linux/$(. /etc/os-release && echo \"$ID\") $(. /etc/os-release && echo \"$VERSION_CODENAME\") stable\" | "
      "tee /etc/apt/sources.list.d/docker.list > /dev/null",
      kDockerDownloadURL);
}

Status CheckRoot() {
  if (::geteuid() == 0) return {};
  return Fail(Error("qorctl deve ser executado como root.\nExecute: sudo su -\nEm seguida, rode o comando novamente."));
}

Status CheckOS() { return CheckOS(kOSReleasePath); }

Status CheckOS(const std::string& path) {
  auto rel = readOSRelease(path, false);
  if (!rel) return Fail(Wrapf(rel.error(), "nao foi possivel ler {}: ", path));
  const std::string& id = rel->id;
  const std::string& ver = rel->version_id;
  if (id.empty()) return Fail(Error("nao foi possivel detectar a distribuicao Linux"));
  const int64_t major = majorVersion(ver);
  if (id == "debian") {
    if (major >= 11) return {};
    return Fail(Errorf("Debian {} nao suportado: minimo Debian 11 (Bullseye)", ver));
  }
  if (id == "ubuntu") {
    if (major >= 20) return {};
    return Fail(Errorf("Ubuntu {} nao suportado: minimo Ubuntu 20.04", ver));
  }
  if (id == "fedora") {
    if (major >= 38) return {};
    return Fail(Errorf("Fedora {} nao suportado: minimo Fedora 38", ver));
  }
  if (isRHELLike(id)) {
    if (major >= 8) return {};
    return Fail(Errorf("{} {} nao suportado: minimo versao 8", id, ver));
  }
  return Fail(Errorf(
      "distribuicao '{}' nao suportada. Distribuicoes suportadas: Debian 11+, Ubuntu 20.04+, RHEL/AlmaLinux/Rocky 8+",
      id));
}

std::string detectDistroFamily(const std::string& path) {
  auto rel = readOSRelease(path, true);
  if (!rel) return "";
  if (rel->id == "debian" || rel->id == "ubuntu") return "debian";
  if (isRHELLike(rel->id) || rel->id == "fedora") return "rhel";
  return "";
}

bool IsDockerInstalled(base::ProcessRunner& runner) { return runner.LookPath("docker"); }
bool IsDockerRunning(base::ProcessRunner& runner) { return runQuietly(runner, {"docker", "info"}).ok(); }
bool IsDockerComposeAvailable(base::ProcessRunner& runner) {
  return runQuietly(runner, {"docker", "compose", "version"}).ok();
}

std::string DockerStatus(base::ProcessRunner& runner) {
  if (!IsDockerInstalled(runner)) return "nao instalado";
  if (!IsDockerRunning(runner)) return "instalado, daemon parado";
  if (!IsDockerComposeAvailable(runner)) return "instalado, sem docker-compose-plugin";
  return "ok";
}

Status InstallDocker(const base::Context& ctx) { return InstallDocker(ctx, ctx.paths.OSRelease); }

Status InstallDocker(const base::Context& ctx, const std::string& os_release_path) {
  const std::string family = detectDistroFamily(os_release_path);
  Status st;
  if (family == "rhel") {
    st = installDockerRHEL(ctx);
  } else if (family == "debian") {
    st = installDockerDebian(ctx);
  } else {
    return Fail(Errorf("distribuicao nao suportada para instalacao automatica do Docker. Instale manualmente: {}",
                       kDockerInstallGuideURL));
  }
  if (!st) return st;
  say(ctx.terminal, "  -> Habilitando servico Docker...");
  if (auto e = runStep(ctx.runner, "systemctl", {"enable", "--now", "docker"}); !e)
    return Fail(Wrapf(e.error(), "habilitando servico Docker: "));
  auto out = ctx.runner.Run(base::Command::Collect({"docker", "--version"}));
  if (!out.ok()) return Fail(Wrapf(*out.error, "verificando instalacao do Docker: "));
  ctx.terminal.Print("  -> Docker instalado: {}", out.out);
  return {};
}

Status EnsureDirectories() { return EnsureDirectories(config::DefaultPaths()); }

Status EnsureDirectories(const config::Paths& p) {
  for (const std::string* dir : {&p.Base, &p.Config, &p.Bin, &p.Backup, &p.Tmp, &p.Log}) {
    if (auto st = base::MkdirAll(*dir, 0750); !st) return Fail(Wrapf(st.error(), "criando diretorio {}: ", *dir));
  }
  return {};
}

}  // namespace qor::platform
