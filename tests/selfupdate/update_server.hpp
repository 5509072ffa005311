#pragma once
// A real HTTPS download server on loopback for the update tests: a test
// certificate authority made here (trusted only by the code under test that
// is pointed at it), a server certificate for 127.0.0.1/localhost and any
// extra host names, and the scriptable server in data/update_server.py.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "fakes/fakes.hpp"

namespace qor::testing {

class UpdateServer {
 public:
  // `https_port` 0 picks a free port; `hosts` are extra DNS names the
  // certificate is valid for. With `start` false only the certificates and
  // the route table are made, for a test that starts ServerArgv elsewhere
  // (inside another network namespace, say).
  explicit UpdateServer(int https_port = 0, std::vector<std::string> hosts = {}, bool start = true) {
    makeCertificates(hosts);
    Routes(nlohmann::json::object());
    if (!start) return;
    std::string port_file = dir_ / "ports";
    std::vector<std::string> argv = ServerArgv(port_file, https_port);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    // Wait for the server to listen (a real peer needs its start-up time).
    for (int i = 0; i < 200; ++i) {
      auto ports = base::ReadFile(port_file);
      if (ports) {
        auto parts = base::Split(base::TrimSpace(*ports), ' ');
        https_port_ = std::stoi(parts.at(0));
        http_port_ = std::stoi(parts.at(1));
        return;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("update server exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("update server did not start");
  }

  ~UpdateServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // The command line that runs the server on this directory.
  std::vector<std::string> ServerArgv(const std::string& port_file, int https_port) const {
    return {python(),       script(),
            "--dir",        dir_.path(),
            "--cert",       dir_ / "server.pem",
            "--key",        dir_ / "server.key",
            "--port-file",  port_file,
            "--https-port", std::to_string(https_port)};
  }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
  std::string PlainURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  const std::string& dir() const { return dir_.path(); }

  // Replaces the whole route table.
  void Routes(const nlohmann::json& routes) { write("routes.json", routes.dump()); }
  // Adds a file the routes can name.
  void File(const std::string& name, const std::string& content) { write(name, content); }
  // The request paths seen since the last ClearRequests.
  std::vector<std::string> Requests() const {
    auto r = base::ReadFile(dir_ / "requests.log");
    return r ? base::SplitLines(*r) : std::vector<std::string>{};
  }
  void ClearRequests() { ::unlink((dir_ / "requests.log").c_str()); }

 private:
  // The distribution's interpreter starts much faster than a version-manager shim.
  static std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
  static std::string script() { return std::string(QOR_SOURCE_DIR) + "/tests/selfupdate/data/update_server.py"; }

  void write(const std::string& name, const std::string& content) {
    auto st = base::WriteFile(dir_ / (name + ".tmp"), content, 0644);
    if (!st || ::rename((dir_ / (name + ".tmp")).c_str(), (dir_ / name).c_str()) != 0) {
      throw std::runtime_error("cannot write " + name);
    }
  }

  void makeCertificates(const std::vector<std::string>& hosts) {
    std::string san = "DNS:localhost,IP:127.0.0.1";
    for (const auto& h : hosts) san += ",DNS:" + h;
    write("server.ext", "subjectAltName=" + san +
                            "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    std::string script =
        "set -e; cd " + base::ShellQuote(dir_.path()) +
        "\nopenssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=qorctl test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign"
        "\nopenssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost"
        "\nopenssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile server.ext\n";
    auto out = base::RealProcessRunner().Run(base::Command::Combined({"bash", "-c", script}));
    if (!out.ok()) throw std::runtime_error("openssl: " + out.out);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace qor::testing
