/*
 * Derives the host's directory layout from a few root strings, joining names anew on each call, so
 * a changed Qor moves every path below it.
 */
#include "base/context.hpp"

#include "base/files.hpp"

namespace qor::base {

HostPaths HostPaths::Under(std::string_view root) {
  HostPaths p;
  const std::string r(root);
  // Plain concatenation: root /tmp/t gives /tmp/t/opt/qor, and an empty root keeps the defaults. A
  // new root field needs its own line here, or it would still point at the real host.
  p.Qor = r + p.Qor;
  p.Zolt = r + p.Zolt;
  p.SystemdUnits = r + p.SystemdUnits;
  p.OSRelease = r + p.OSRelease;
  return p;
}

std::string HostPaths::ConfigDir() const { return JoinPath(Qor, "etc"); }
std::string HostPaths::ConfigFile() const { return JoinPath(ConfigDir(), "qor.yml"); }
std::string HostPaths::BinDir() const { return JoinPath(Qor, "bin"); }
std::string HostPaths::BackupDir() const { return JoinPath(Qor, "bkp"); }
std::string HostPaths::TmpDir() const { return JoinPath(Qor, "tmp"); }
std::string HostPaths::StateDir() const { return JoinPath(Qor, "var"); }
std::string HostPaths::LogDir() const { return JoinPath(StateDir(), "log"); }
std::string HostPaths::LogFile() const { return JoinPath(LogDir(), "qorctl.log"); }
std::string HostPaths::QueueDir() const { return JoinPath(StateDir(), "management-queue"); }
std::string HostPaths::ScriptDir() const { return JoinPath(Qor, "scripts"); }

}  // namespace qor::base
