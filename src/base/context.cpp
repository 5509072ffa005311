#include "base/context.hpp"

#include "base/files.hpp"

namespace qor::base {

HostPaths HostPaths::Under(std::string_view root) {
  HostPaths p;
  const std::string r(root);
  p.Qor = r + p.Qor;
  p.Zolt = r + p.Zolt;
  p.SystemdUnits = r + p.SystemdUnits;
  p.OSRelease = r + p.OSRelease;
  return p;
}

std::string HostPaths::ConfigDir() const { return JoinPath(Qor, "etc"); }
std::string HostPaths::ConfigFile() const { return JoinPath(ConfigDir(), "qor.yml"); }

}  // namespace qor::base
