/*
 * Finds where the trusted root certificates are: a bundle file, a directory, or both when the
 * environment names both. DefaultTrustRootsSearch reads the environment into a search record, and
 * FindTrustRoots works from that record alone, apart from looking at the disk. Values from the
 * environment rule out the listed places; without them the files are tried before the directories,
 * and the first match wins.
 */
#include "base/trust_roots.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/strings.hpp"

namespace qor::base {

namespace {

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a bundle counts and a dangling one does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A directory holding at least one certificate (hashed link or PEM file).
bool certDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Names alone decide; no file is opened. The last form is eight characters, a dot and one
    // digit, such as 0a1b2c3d.0.
    if (n.ends_with(".pem") || n.ends_with(".crt") || (n.size() == 10 && n[8] == '.' && n[9] >= '0' && n[9] <= '9')) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from null, so an unset variable becomes empty and the two
  // cases read alike from here on.
  return v != nullptr ? v : "";
}

}  // namespace

TrustRootsSearch DefaultTrustRootsSearch() {
  TrustRootsSearch s;
  s.env_file = envOr("SSL_CERT_FILE");
  s.env_dir = envOr("SSL_CERT_DIR");
  return s;
}

Result<TrustRoots> FindTrustRoots(const TrustRootsSearch& search) {
  if (!search.env_file.empty() || !search.env_dir.empty()) {
    // The operator chose: no silent fallback to other places.
    TrustRoots r;
    if (!search.env_file.empty()) {
      if (!nonEmptyFile(search.env_file)) {
        // Fails at once, even when SSL_CERT_DIR would have been usable.
        return Fail(Errorf("SSL_CERT_FILE={}: arquivo de certificados raiz ausente ou vazio", search.env_file));
      }
      r.file = search.env_file;
    }
    if (!search.env_dir.empty()) {
      // SSL_CERT_DIR may list several directories; the first usable one serves.
      for (const auto& d : Split(search.env_dir, ':')) {
        // Empty parts, as in "/a::/b", are skipped.
        if (!d.empty() && certDir(d)) {
          r.dir = d;
          break;
        }
      }
      // With a good file already accepted, a directory list without certificates is no error;
      // r.dir just stays empty.
      if (r.dir.empty() && r.file.empty()) {
        return Fail(Errorf("SSL_CERT_DIR={}: nenhum certificado raiz encontrado", search.env_dir));
      }
    }
    return r;
  }
  for (const auto& f : search.files) {
    if (nonEmptyFile(f)) return TrustRoots{f, ""};
  }
  for (const auto& d : search.dirs) {
    if (certDir(d)) return TrustRoots{"", d};
  }
  // The message names each place tried, directories marked by a trailing slash.
  std::string tried;
  for (const auto& f : search.files) tried += (tried.empty() ? "" : ", ") + f;
  for (const auto& d : search.dirs) tried += ", " + d + "/";
  return Fail(Errorf(
      "nenhum certificado raiz confiavel encontrado (procurados: {}); instale o pacote ca-certificates ou defina "
      "SSL_CERT_FILE",
      tried));
}

}  // namespace qor::base
