/*
 * Builds the shell line that drives the MinIO client and the docker commands that carry it into a
 * container. The line from mcLine expects the secret in an environment variable, which mcExec and
 * mcRun both set. Nothing is executed here; callers run the returned commands.
 */
#include "backup/minio.hpp"

#include "base/strings.hpp"

namespace qor::backup {

using base::ShellQuote;

std::string mcLine(const std::string& alias, const std::string& url, const config::InfraServiceConfig& minio,
                   const std::string& configDir, const std::string& command) {
  std::string dir = ShellQuote(configDir);
  std::string mc = "mc --config-dir " + dir + " ";
  // The command goes in unquoted, so callers quote its words themselves. A failed alias set skips
  // it, and s carries that status past the cleanup.
  return "rm -rf " + dir + " && mkdir -m 700 " + dir + " && printf '%s\\n' \"$" + kSecretKeyVar + "\" | " + mc +
         "alias set " + ShellQuote(alias) + " " + ShellQuote(url) + " " + ShellQuote(minio.AccessKey) +
         " >/dev/null && " + mc + command + "; s=$?; rm -rf " + dir + "; exit $s";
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
