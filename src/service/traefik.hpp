#pragma once
// The balancer's static and dynamic configuration files.

#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace qor::service {

// Writes <config_dir>/traefik/traefik.yml and <config_dir>/traefik/config/dynamic.yml
// (directories 0755, files 0640; existing files keep their mode). A directory
// found at the static file's path, as Docker leaves it after bind-mounting a
// missing file, is removed first. The contents are fixed but for one value:
// plain HTTP is redirected to the HTTPS port the host publishes
// (manager.https_port), left out of the address when it is 443.
Status GenerateTraefikConfig(const config::Config& cfg, const std::string& config_dir, log::Logger& logger);

// What GenerateTraefikConfig writes, without writing it (apply compares it
// with the files on disk).
struct TraefikFiles {
  std::string static_text;   // traefik.yml
  std::string dynamic_text;  // config/dynamic.yml
};
Result<TraefikFiles> RenderTraefikConfig(const config::Config& cfg);

}  // namespace qor::service
