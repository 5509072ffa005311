/*
 * Turns the stack catalogue into rows of paths and creates the directories those rows name. The
 * row paths are fixed when the rows are built, so EnsureServiceDirs must get the same base as
 * ServiceDirsUnder did: it creates that base but never derives a path from it. The first failure
 * stops the work and leaves the directories already made.
 */
#include "setup/directories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/stacks.hpp"

namespace qor::setup {

std::vector<ServiceDir> ServiceDirsUnder(const std::string& base) {
  std::vector<ServiceDir> rows;
  for (const base::StackEntry& e : base::Stacks().All()) {
    ServiceDir d;
    d.Name = e.DisplayName;
    d.Key = e.ServiceKey;
    d.StackName = e.Stack;
    // With base /etc/zolt and key worker-agent, BasePath is /etc/zolt/worker-agent and ConfigDir
    // is /etc/zolt/worker-agent/config.
    d.BasePath = base::JoinPath(base, d.Key);
    d.ConfigDir = base::JoinPath(d.BasePath, "config");
    rows.push_back(std::move(d));
  }
  return rows;
}

std::vector<ServiceDir> AllServiceDirs() { return ServiceDirsUnder(base::HostPaths{}.Zolt); }

std::string EnvFilePath(const ServiceDir& row) { return base::JoinPath(row.ConfigDir, ".env"); }

Status EnsureServiceDirs(const std::vector<ServiceDir>& rows, const std::string& base, log::Logger& logger) {
  if (auto st = base::MkdirAll(base, 0755); !st) {
    return Fail(Wrapf(st.error(), "criando diretorio base {}: ", base));
  }
  for (const ServiceDir& row : rows) {
    for (const std::string& dir : {row.BasePath, row.ConfigDir}) {
      if (auto st = base::MkdirAll(dir, 0700); !st) {
        return Fail(Wrapf(st.error(), "criando diretorio {}: ", dir));
      }
    }
    // Existing directories may have been created looser; the .env files
    // below hold passwords.
    for (const std::string& dir : {row.BasePath, row.ConfigDir}) {
      // Only the row directories are tightened; the base gets no chmod.
      if (::chmod(dir.c_str(), 0700) != 0) {
        return Fail(Wrapf(ErrnoError(errno), "ajustando permissoes de {}: ", dir));
      }
    }
    logger.Debug("diretorios do servico prontos", {{"service", row.Key}, {"path", row.ConfigDir}});
  }
  return {};
}

}  // namespace qor::setup
