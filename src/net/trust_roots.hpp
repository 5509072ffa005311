#pragma once
// Where this host keeps its trusted TLS root certificates. Each distribution
// has its own place. SSL_CERT_FILE and SSL_CERT_DIR are not read: a program
// that runs as root and installs what it downloads does not let whatever
// environment it was started in choose whom it trusts.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace qor::net {

struct TrustRoots {
  std::string file;  // a PEM bundle, or empty
  std::string dir;   // a hashed certificate directory, or empty
};

struct TrustRootsSearch {
  std::vector<std::string> files = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, Red Hat family
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Red Hat family
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, others
  };
  std::vector<std::string> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
};

// The search of this process: the distributions' usual places only.
TrustRootsSearch DefaultTrustRootsSearch();

// The first bundle file, else the first certificate directory, that exists
// and is not empty. The error lists every place tried.
Result<TrustRoots> FindTrustRoots(const TrustRootsSearch& search);

}  // namespace qor::net
