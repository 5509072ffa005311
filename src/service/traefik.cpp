#include "service/traefik.hpp"

#include "base/embedded.hpp"
#include "base/template.hpp"

namespace qor::service {

namespace {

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

}  // namespace qor::service
