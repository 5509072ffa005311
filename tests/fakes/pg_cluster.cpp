/*
 * Creates and starts a throwaway PostgreSQL server in a temporary directory and runs psql against
 * it, with the server commands passed to bash as script text. Start sets the directory, user
 * prefix and port that Sql and Stop read later, so it has to succeed before Sql is of use. Stop
 * ends the server and deletes the directory.
 */
#include "fakes/pg_cluster.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace qor::testing {
namespace {

std::string Q(const std::string& s) { return base::ShellQuote(s); }

// Binding port 0 lets the kernel pick a port; the socket is closed again so that the server can
// bind it. Returns 0 on failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

base::ProcessOutput PgCluster::Bash(const std::string& script,
                                    std::vector<std::pair<std::string, std::string>> env) {
  base::RealProcessRunner runner;
  base::Command c = base::Command::Collect({"bash", "-c", script});
  c.env = std::move(env);
  return runner.Run(c);
}

std::string PgCluster::Start(const Options& o) {
  if (!base::IsRegularFile(std::string(kBin) + "/initdb")) {
    return std::string("PostgreSQL 15 server binaries missing from ") + kBin + " (scripts/deps --test installs them)";
  }
  char tmpl[] = "/tmp/qorpg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  // PostgreSQL refuses to run as root, hence the prefix, which stays empty for other users.
  if (::geteuid() == 0) {
    if (base::FindExecutable("runuser").empty()) return "runuser missing";
    as_ = "runuser -u nobody -- ";
  }
  std::string listen = "-c listen_addresses=''";
  if (o.tcp) {
    port_ = FreePort();
    if (port_ == 0) return "no free port on 127.0.0.1";
    listen = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_);
  }
  std::string script = "cd " + Q(dir_) + " && mkdir -m 0700 data && mkdir -m 0777 sock && mkdir -m 0755 run && " +
                       (as_.empty() ? std::string() : "chown nobody data sock run && ") + as_ + kBin +
                       "/initdb -D data -U qor -A trust -E UTF8 --locale=C --no-sync >init.log 2>&1";
  // Quoted twice: once for printf's argument, once for the whole sh -c command, so the redirection
  // also runs as the server's user. It has to follow initdb, which writes its own file, and
  // precede the start that reads it.
  if (!o.hba.empty()) script += " && " + as_ + "sh -c " + Q("printf %s " + Q(o.hba) + " > data/pg_hba.conf");
  script += " && " + as_ + kBin + "/pg_ctl -D data -l run/server.log -w -o \"-k " + dir_ + "/sock " + listen +
            " -c fsync=off\" start >/dev/null";
  auto r = Bash(script);
  if (!r.ok()) {
    return "could not start a private PostgreSQL: " + base::ReadFile(dir_ + "/init.log").value_or("") +
           base::ReadFile(dir_ + "/run/server.log").value_or("") + r.err;
  }
  return "";
}

void PgCluster::Stop() {
  // dir_ is set even when Start fails after mkdtemp, so leftovers are removed too; once cleared, a
  // second call does nothing.
  if (dir_.empty()) return;
  (void)Bash(as_ + kBin + "/pg_ctl -D " + Q(dir_ + "/data") + " -m immediate -w stop >/dev/null 2>&1 || true");
  (void)base::RemoveAll(dir_);
  dir_.clear();
}

base::ProcessOutput PgCluster::Sql(const std::string& db, const std::string& sql) const {
  // The port is part of the socket's file name, so psql needs it even over the socket.
  std::string port = port_ != 0 ? " -p " + std::to_string(port_) : "";
  return Bash(std::string(kBin) + "/psql -X -q -v ON_ERROR_STOP=1 -At -h " + Q(SocketDir()) + port + " -U qor -d " +
              Q(db) + " -c " + Q(sql));
}

}  // namespace qor::testing
