#pragma once
// The balancer's static and dynamic configuration files.

#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

namespace qor::service {

// The texts of <config>/traefik/traefik.yml and <config>/traefik/config/dynamic.yml
// (the deployment plan writes them). They are fixed but for one value: plain
// HTTP is redirected to the HTTPS port the host publishes
// (manager.https_port), left out of the address when it is 443.
struct TraefikFiles {
  std::string static_text;   // traefik.yml
  std::string dynamic_text;  // config/dynamic.yml
};
Result<TraefikFiles> RenderTraefikConfig(const config::Config& cfg);

}  // namespace qor::service
