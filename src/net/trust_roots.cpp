/*
 * Finds the host's TLS root certificates by trying candidate bundle files first and candidate
 * directories second, and fails with the places tried when none is usable.
 */
#include "net/trust_roots.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace qor::net {

namespace {

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A directory holding at least one certificate (hashed link or PEM file).
bool certDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The last form is eight characters, a dot and one digit, such as 1a2b3c4d.0. Only names are
    // looked at; no certificate is opened.
    if (n.ends_with(".pem") || n.ends_with(".crt") || (n.size() == 10 && n[8] == '.' && n[9] >= '0' && n[9] <= '9')) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

TrustRootsSearch DefaultTrustRootsSearch() { return TrustRootsSearch{}; }

Result<TrustRoots> FindTrustRoots(const TrustRootsSearch& search) {
  for (const auto& f : search.files) {
    // On success exactly one field is filled, so the caller can tell a bundle from a directory.
    if (nonEmptyFile(f)) return TrustRoots{f, ""};
  }
  for (const auto& d : search.dirs) {
    if (certDir(d)) return TrustRoots{"", d};
  }
  std::string tried;
  for (const auto& f : search.files) tried += (tried.empty() ? "" : ", ") + f;
  for (const auto& d : search.dirs) tried += ", " + d + "/";
  return Fail(
      Errorf("nenhum certificado raiz confiavel encontrado (procurados: {}); instale o pacote ca-certificates", tried));
}

}  // namespace qor::net
