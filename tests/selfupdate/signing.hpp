#pragma once
// Ed25519 key pairs and manifest signatures for the update tests, made by the
// real openssl program, the way `make release` makes them.

#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"
#include "fakes/fakes.hpp"

namespace qor::testing {

class SigningKey {
 public:
  // A fresh key pair in a private directory of its own.
  SigningKey() {
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", PrivatePath()});
    run({"openssl", "pkey", "-in", PrivatePath(), "-pubout", "-out", PublicPath()});
  }
  // An existing private key (the build's test key, say).
  explicit SigningKey(const std::string& private_path) : external_(private_path) {
    run({"openssl", "pkey", "-in", PrivatePath(), "-pubout", "-out", PublicPath()});
  }

  std::string PrivatePath() const { return external_.empty() ? dir_ / "key.pem" : external_; }
  std::string PublicPath() const { return dir_ / "key.pub.pem"; }
  std::string PublicPEM() const { return base::ReadFile(PublicPath()).value(); }

  // The detached signature of `data`: 64 raw bytes.
  std::string Sign(const std::string& data) const {
    std::string in = dir_ / "data", out = dir_ / "data.sig";
    if (!base::WriteFile(in, data, 0600)) throw std::runtime_error("cannot write " + in);
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", PrivatePath(), "-in", in, "-out", out});
    return base::ReadFile(out).value();
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = base::RealProcessRunner().Run(base::Command::Combined(argv));
    if (!r.ok()) throw std::runtime_error("openssl: " + r.out);
  }

  TempDir dir_;
  std::string external_;
};

}  // namespace qor::testing
