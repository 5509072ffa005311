#include "setup/envfile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace qor::setup {

bool EnvFileExists(const ServiceDir& row) {
  struct stat st {};
  return ::stat(EnvFilePath(row).c_str(), &st) == 0;
}

std::string EnvFileStatus(const ServiceDir& row) {
  const std::string path = EnvFilePath(row);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "nao existe";
    return fmt::format("erro: {}", ErrnoError(errno, "stat", path).message());
  }
  std::tm tm{};
  const time_t t = st.st_mtim.tv_sec;
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("existe (modificado em {}, {} bytes)", when, static_cast<long long>(st.st_size));
}

Result<std::string> BackupEnvFile(const ServiceDir& row, base::Clock& clock, log::Logger& logger) {
  const std::string path = EnvFilePath(row);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Errorf("arquivo {} nao existe para backup", path));
  }
  const std::string backup = base::JoinPath(row.ConfigDir, ".env.backup." + base::LocalStamp(clock.Now()));
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "renomeando {} para {}: ", path, backup));
  }
  logger.Info("backup do .env criado", {{"service", row.Key}, {"path", backup}});
  return backup;
}

Status WriteEnvFile(std::string_view content, const ServiceDir& row, log::Logger& logger) {
  const std::string path = EnvFilePath(row);
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) {
    return Fail(Wrapf(st.error(), "criando diretorio para {}: ", path));
  }
  // The file holds passwords: a new one is 0600 whatever the creation mask.
  if (auto st = base::WriteFile(path, content, 0600); !st) return Fail(Wrapf(st.error(), "escrevendo {}: ", path));
  logger.Info(".env escrito", {{"service", row.Key}, {"path", path}});
  return {};
}

}  // namespace qor::setup
