#include "backup/minio.hpp"

#include "base/strings.hpp"

namespace qor::backup {

using base::ShellQuote;

std::string mcAliasLine(const std::string& alias, const std::string& url, const config::InfraServiceConfig& minio) {
  return "mc alias set " + ShellQuote(alias) + " " + ShellQuote(url) + " " + ShellQuote(minio.AccessKey) + " \"$" +
         kSecretKeyVar + "\"";
}

base::Command mcExec(const std::string& container, const std::string& line, const config::InfraServiceConfig& minio) {
  base::Command c = base::Command::Combined({"docker", "exec", "-e", kSecretKeyVar, container, "sh", "-c", line});
  c.env.emplace_back(kSecretKeyVar, minio.SecretKey);
  return c;
}

base::Command mcRun(const std::string& volume, const std::string& line, const config::InfraServiceConfig& minio) {
  base::Command c = base::Command::Combined(
      {"docker", "run", "--rm", "-e", kSecretKeyVar, "-v", volume, "--entrypoint", "sh", kMcImage, "-c", line});
  c.env.emplace_back(kSecretKeyVar, minio.SecretKey);
  return c;
}

Error commandError(std::string_view prefix, const base::ProcessOutput& out) {
  Error cause = out.error.value_or(Error("falha desconhecida"));
  return Wrapf(cause, "{}: {}: ", prefix, base::TrimSpace(out.out));
}

}  // namespace qor::backup
