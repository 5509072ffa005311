#include "setup/directories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/log.hpp"

namespace qor::setup {

namespace {

struct Row {
  const char* name;
  const char* key;
  const char* stack;
};

constexpr Row kRows[] = {
    {"Database", "database", "database"},
    {"S3 Storage", "s3", "s3"},
    {"Manager", "manager", "manager"},
    {"Worker Agent", "worker-agent", "worker"},
    {"Alert Report", "alert-report", "alert-report"},
};

}  // namespace

std::vector<ServiceDir> ServiceDirsUnder(const std::string& base) {
  std::vector<ServiceDir> rows;
  rows.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    ServiceDir d;
    d.Name = r.name;
    d.Key = r.key;
    d.StackName = r.stack;
    d.BasePath = base::JoinPath(base, r.key);
    d.ConfigDir = base::JoinPath(d.BasePath, "config");
    rows.push_back(std::move(d));
  }
  return rows;
}

std::vector<ServiceDir> AllServiceDirs() { return ServiceDirsUnder(kZoltDir); }

std::string StackDisplayName(const std::string& stack) {
  for (const Row& r : kRows) {
    if (stack == r.stack) return r.name;
  }
  return stack;
}

std::string EnvFilePath(const ServiceDir& row) { return base::JoinPath(row.ConfigDir, ".env"); }

Status EnsureServiceDirs(const std::vector<ServiceDir>& rows, const std::string& base) {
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
      if (::chmod(dir.c_str(), 0700) != 0) {
        return Fail(Wrapf(ErrnoError(errno), "ajustando permissoes de {}: ", dir));
      }
    }
    log::Debug("diretorios do servico prontos", {{"service", row.Key}, {"path", row.ConfigDir}});
  }
  return {};
}

}  // namespace qor::setup
