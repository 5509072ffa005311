#pragma once
// A private PostgreSQL 15 cluster for the tests that replay SQL into a real
// server: initdb in a temporary directory, the server run as `nobody` when
// the tests run as root, reached on a unix socket in that directory and,
// when asked, on 127.0.0.1 with a pg_hba.conf of the test's own.

#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace qor::testing {

class PgCluster {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  struct Options {
    bool tcp = false;  // also listen on 127.0.0.1, on a free port
    std::string hba;   // replaces initdb's pg_hba.conf when not empty
  };

  PgCluster() = default;
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster() { Stop(); }

  // Empty when the server runs; otherwise why it does not (the server's own
  // logs included). The binaries come with scripts/deps --test: a host
  // without them cannot run the suite, so callers fail rather than skip.
  std::string Start(const Options& o);
  void Stop();

  std::string SocketDir() const { return dir_ + "/sock"; }
  int Port() const { return port_; }  // 0 without tcp
  // psql as the cluster's superuser `qor` over the socket, stopping at the
  // first error; -At output.
  base::ProcessOutput Sql(const std::string& db, const std::string& sql) const;
  // Any psql line, with extra environment (PGPASSWORD...).
  static base::ProcessOutput Bash(const std::string& script,
                                  std::vector<std::pair<std::string, std::string>> env = {});

 private:
  std::string dir_;
  std::string as_;  // prefix that runs the server as a non-root user
  int port_ = 0;
};

}  // namespace qor::testing
