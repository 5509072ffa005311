/*
 * Looks after one service's .env file on disk and converts between variables and the text of such
 * a file. EnvLine and ReadEnv are a pair: the writer refuses what would break the one-line form,
 * and the reader takes the value byte for byte, so a change to one has to be matched in the other.
 * Nothing here writes a .env; BackupEnvFile only moves one aside.
 */
#include "setup/envfile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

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
  // Only a missing file is reported here; another stat error falls through to the rename, which
  // fails with its own reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(Errorf("arquivo {} nao existe para backup", path));
  }
  const std::string backup = base::JoinPath(row.ConfigDir, ".env.backup." + base::LocalStamp(clock.Now()));
  // A rename, not a copy: the backup keeps content, mode and owner, and afterwards EnvFileExists
  // is false for the row, so the new file is created from nothing.
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "renomeando {} para {}: ", path, backup));
  }
  logger.Info("backup do .env criado", {{"service", row.Key}, {"path", backup}});
  return backup;
}

namespace {

bool envName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Result<std::string> EnvLine(std::string_view name, std::string_view value) {
  if (!envName(name)) return Fail(Errorf("nome de variavel invalido: {}", base::Quote(name)));
  // Read as unsigned char so that UTF-8 bytes from 0x80 up pass; as signed values they would be
  // negative and fall below 0x20. A tab (0x09) is refused along with line breaks.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(Errorf("o valor de {} contem um caractere de controle (0x{:02x}) e nao pode ser gravado", name, c));
    }
  }
  std::string out;
  out.reserve(name.size() + value.size() + 2);
  out.append(name).append("=").append(value).append("\n");
  return out;
}

std::vector<EnvVar> ReadEnv(std::string_view text) {
  std::vector<EnvVar> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    // When the last line has no newline, nl is text.size() and pos goes one past the end, which
    // ends the loop.
    pos = nl + 1;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // The text "A=x" followed by a line "y" gives A the value "x\ny". The line is appended
      // whole, leading blanks included. With no variable before it, it becomes a name with an
      // empty value.
      if (!out.empty()) {
        out.back().value.append("\n").append(line);
      } else {
        out.push_back({std::string(line.substr(start)), ""});
      }
      continue;
    }
    // start cannot pass eq, as '=' is not a blank. For "  A = 1" the name is "A" and the value "
    // 1": blanks are trimmed around the name only.
    std::string name(line.substr(start, eq - start));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    out.push_back({std::move(name), std::string(line.substr(eq + 1))});
  }
  return out;
}

}  // namespace qor::setup
