#include "service/traefik.hpp"

#include "base/embedded.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/template.hpp"

namespace qor::service {

namespace {

// Directories 0755, files 0640; an existing file is replaced whole and keeps
// its mode.
Status writeBalancerFile(const std::string& path, std::string_view data) {
  const std::string dir = base::DirName(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return Fail(Wrapf(st.error(), "criando diretorio {}: ", dir));
  }
  return base::WriteFile(path, data, 0640);
}

// Where the web entry point sends plain HTTP. The balancer listens on 443
// inside its container, but the browser must come back through the port the
// host publishes: a port other than 443 is named, and the balancer puts it
// in the address; with the HTTPS entry point itself, 443 is left out.
Result<std::string> redirectTarget(const config::Config& cfg) {
  const int64_t port = cfg.Manager.HTTPSPort;
  if (port < 1 || port > 65535) return Fail(Errorf("manager.https_port invalida: {}", port));
  if (port == 443) return std::string("websecure");
  return fmt::format("\":{}\"", port);
}

}  // namespace

Result<TraefikFiles> RenderTraefikConfig(const config::Config& cfg) {
  auto target = redirectTarget(cfg);
  if (!target) return Fail(target.error());
  base::TemplateData data;
  data.set("redirectTo", *target);
  auto static_text = base::RenderEmbedded("service/templates/traefik.yml", data);
  if (!static_text) return Fail(Wrapf(static_text.error(), "gerando traefik.yml: "));
  const auto dynamic_text = base::Embedded("service/templates/dynamic.yml");
  if (!dynamic_text) return Fail(Error("arquivos do traefik ausentes do executavel"));
  return TraefikFiles{std::move(*static_text), std::string(*dynamic_text)};
}

Status GenerateTraefikConfig(const config::Config& cfg, const std::string& config_dir, log::Logger& logger) {
  auto files = RenderTraefikConfig(cfg);
  if (!files) return Fail(files.error());
  const std::string dir = base::JoinPath(config_dir, "traefik");
  const std::string static_path = base::JoinPath(dir, "traefik.yml");
  const std::string dynamic_path = base::JoinPath(base::JoinPath(dir, "config"), "dynamic.yml");

  if (auto st = base::MkdirAll(base::JoinPath(dir, "config"), 0755); !st) {
    return Fail(Wrapf(st.error(), "criando diretorio traefik: "));
  }
  // Docker creates a directory where a bind-mounted file is missing; the
  // balancer cannot start until a file replaces it.
  if (base::IsDirectory(static_path)) {
    if (auto st = base::RemoveAll(static_path); !st) {
      logger.Debug("nao conseguiu remover diretorio no lugar de traefik.yml",
                   {{"path", static_path}, {"error", st.error().message()}});
    }
  }
  if (auto st = writeBalancerFile(static_path, files->static_text); !st) {
    return Fail(Wrapf(st.error(), "escrevendo traefik.yml: "));
  }
  if (auto st = writeBalancerFile(dynamic_path, files->dynamic_text); !st) {
    return Fail(Wrapf(st.error(), "escrevendo dynamic.yml: "));
  }
  logger.Info("traefik config gerado", {{"path", dir}});
  return {};
}

}  // namespace qor::service
