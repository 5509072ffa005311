#include "net/http.hpp"

#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_NO_STATIC_SSL_INIT
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "net/trust_roots.hpp"

namespace qor::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;

// OpenSSL is set up on the first request only, and without the host's
// openssl.cnf: the library is linked in and the host's file may be written
// for another OpenSSL version.
void initTLS() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
  });
}

// TLS writes go through write(2): a peer that hangs up would raise SIGPIPE
// and end the program. The signal is blocked on this thread for the
// exchange, and one that arrived meanwhile is taken before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t set, pending;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      sigpending(&pending);
      timespec zero{0, 0};
      if (sigismember(&pending, SIGPIPE) == 1) (void)sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool blocked_ = false;
  bool was_pending_ = false;
};

// Ends the exchange when its deadline passes, whatever it is waiting for: the
// library's own time limits apply to each read, so a server that trickles
// header lines (or anything else) would otherwise hold it forever. The
// watchdog keeps its own duplicate of the connection's socket, so shutting
// it down can never hit a descriptor the library has closed and reused.
class Watchdog {
 public:
  explicit Watchdog(Clock::time_point deadline)
      : thread_([this, deadline] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          fired_ = true;
          if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The socket of the connection now being made.
  void Watch(int sock) {
    std::lock_guard<std::mutex> lock(mu_);
    fd_.reset(::fcntl(sock, F_DUPFD_CLOEXEC, 0));
    if (fired_ && fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::UniqueFd fd_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it starts once everything above is ready
};

struct URL {
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;
  std::string target;  // path and query
};

std::optional<URL> parseURL(const std::string& text) {
  // Printable ASCII only: a blank, a control character (a NUL would cut
  // the request line short) or a raw non-ASCII byte is no address.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  URL u;
  size_t sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  u.scheme = text.substr(0, sep);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t auth_begin = sep + 3;
  size_t auth_end = text.find_first_of("/?#", auth_begin);
  std::string auth = text.substr(auth_begin, auth_end == std::string::npos ? std::string::npos : auth_end - auth_begin);
  if (auth.empty() || auth.find('@') != std::string::npos) return std::nullopt;
  std::string port_text;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      port_text = auth.substr(close + 2);
    }
  } else {
    size_t colon = auth.rfind(':');
    u.host = auth.substr(0, colon);
    if (colon != std::string::npos) port_text = auth.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    u.port = std::stoi(port_text);
    if (u.port < 1 || u.port > 65535) return std::nullopt;
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  u.target = auth_end == std::string::npos ? "/" : text.substr(auth_end);
  if (size_t frag = u.target.find('#'); frag != std::string::npos) u.target.resize(frag);
  if (u.target.empty() || u.target.front() != '/') u.target = "/" + u.target;
  return u;
}

// The path with its "." and ".." segments worked out (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Whether `ref` starts with a scheme ("https:"): only then is it a whole
// address. A "://" further on (inside a query, say) does not make one.
bool hasScheme(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (char c : ref.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The address a Location header names, relative to the request's (RFC
// 3986, 5.2): a whole address, one without a scheme ("//host/p"), an
// absolute path, a query alone, or a path relative to the request's.
std::string resolveLocation(const URL& base, std::string location) {
  if (hasScheme(location)) return location;
  if (size_t frag = location.find('#'); frag != std::string::npos) location.resize(frag);
  if (location.starts_with("//")) return base.scheme + ":" + location;
  std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  std::string origin = base.scheme + "://" + host + ":" + std::to_string(base.port);
  const size_t base_query = base.target.find('?');
  const std::string base_path = base.target.substr(0, base_query);
  if (location.empty()) return origin + base.target;
  if (location.front() == '?') return origin + base_path + location;
  const size_t query = location.find('?');
  std::string path = location.substr(0, query);
  std::string rest = query == std::string::npos ? "" : location.substr(query);
  if (path.front() != '/') path = base_path.substr(0, base_path.rfind('/') + 1) + path;
  return origin + removeDotSegments(path) + rest;
}

// host:port, an IPv6 address in brackets.
std::string hostPort(const std::string& host, std::int64_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A status line's reason phrase as the peer wrote it, made safe to show:
// printable ASCII only, and short.
std::string shownReason(const std::string& reason) {
  std::string out;
  for (unsigned char c : reason) {
    if (out.size() >= 80) break;
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return out;
}

bool allowed(const std::string& protocols, const std::string& scheme) {
  for (const auto& p : base::Split(protocols, ',')) {
    if (base::TrimSpace(p) == scheme) return true;
  }
  return false;
}

std::string describe(httplib::Error e, long verify_result) {
  switch (e) {
    case httplib::Error::Connection: return "conexao recusada ou inalcancavel";
    case httplib::Error::Read: return "falha ou tempo limite na leitura da resposta";
    case httplib::Error::Write: return "falha ao enviar a requisicao";
    case httplib::Error::SSLConnection: return "falha no handshake TLS";
    case httplib::Error::SSLLoadingCerts: return "falha ao carregar os certificados raiz";
    case httplib::Error::SSLServerVerification:
      if (verify_result != X509_V_OK) {
        return std::string("certificado do servidor recusado: ") + X509_verify_cert_error_string(verify_result);
      }
      return "certificado do servidor recusado: nome do servidor nao confere";
    default: return httplib::to_string(e);
  }
}

}  // namespace

std::expected<void, HttpFailure> HttpClient::Get(const std::string& url, BodyHandler& handler) const {
  const auto deadline = Clock::now() + timeout;
  SigpipeGuard no_sigpipe;
  Watchdog watchdog(deadline);
  auto transport = [&](std::string_view detail) {
    return std::unexpected(HttpFailure{Errorf("Get {}: {}", base::Quote(url), detail), true});
  };

  TrustRoots roots;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto u = parseURL(current);
    if (!u) return transport(current == url ? "endereco invalido" : "endereco invalido: " + base::Quote(current));
    if (!allowed(protocols, u->scheme)) return transport("protocolo " + u->scheme + " nao permitido");
    if (u->scheme == "https" && roots.file.empty() && roots.dir.empty()) {
      if (!ca_file.empty()) {
        roots.file = ca_file;
      } else {
        auto found = FindTrustRoots(DefaultTrustRootsSearch());
        if (!found) return transport(found.error().message());
        roots = *found;
      }
    }

    // Through a proxy only the proxy's own name is looked up here.
    const std::string& dial = proxy ? proxy->host : u->host;
    auto addrs = ResolveHost(dial, std::min(deadline, Clock::now() + connect_timeout), resolver);
    if (!addrs) return transport(addrs.error().message());

    std::string location;
    bool timed_out = false;
    std::optional<Error> handler_error;
    std::string failure;
    bool done = false;
    for (const auto& addr : *addrs) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      auto conn = std::min(left, std::chrono::duration_cast<std::chrono::microseconds>(connect_timeout));
      std::unique_ptr<httplib::ClientImpl> cli;
      httplib::SSLClient* tls = nullptr;
      if (u->scheme == "https") {
        initTLS();
        auto c = std::make_unique<httplib::SSLClient>(u->host, u->port);
        tls = c.get();
        if (!tls->is_valid()) return transport("falha ao iniciar TLS");
        tls->set_ca_cert_path(roots.file, roots.dir);
        tls->enable_server_certificate_verification(true);
        // The library checks the name too; OpenSSL's own check is the
        // stricter one (no wildcard in odd places, IP addresses as such).
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls->ssl_context());
        IPAddress literal;
        if (ParseIPAddress(u->host, literal)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, u->host.c_str());
        } else {
          X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
          X509_VERIFY_PARAM_set1_host(param, u->host.c_str(), 0);
        }
        cli = std::move(c);
      } else {
        cli = std::make_unique<httplib::ClientImpl>(u->host, u->port);
      }
      if (proxy) {
        cli->set_proxy(addr.String(), static_cast<int>(proxy->port));
        if (!proxy->user.empty() || !proxy->password.empty()) {
          cli->set_proxy_basic_auth(proxy->user, proxy->password);
        }
      } else {
        // Connect to the address found here, speak to the server by its name.
        cli->set_hostname_addr_map({{u->host, addr.String()}});
      }
      cli->set_socket_options([&watchdog](int sock) { watchdog.Watch(sock); });
      cli->set_follow_location(false);
      cli->set_keep_alive(false);
      cli->set_connection_timeout(std::chrono::duration_cast<std::chrono::seconds>(conn).count(),
                                  static_cast<time_t>(conn.count() % 1000000));
      cli->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(left).count(),
                            static_cast<time_t>(left.count() % 1000000));
      cli->set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(left).count(),
                             static_cast<time_t>(left.count() % 1000000));

      bool begun = false;
      auto on_response = [&](const httplib::Response& r) {
        begun = true;
        bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
        if (redirect && r.has_header("Location")) {
          location = r.get_header_value("Location");
          return false;  // followed below, under this client's own rules
        }
        if (auto st = handler.Begin(r.status); !st) {
          handler_error = st.error();
          return false;
        }
        if (body_size && r.has_header("Content-Length")) {
          const std::string announced = r.get_header_value("Content-Length");
          if (announced != std::to_string(*body_size)) {
            handler_error =
                Errorf("Content-Length {} difere do tamanho esperado ({} bytes)", base::Quote(announced), *body_size);
            return false;
          }
        }
        return true;
      };
      std::uint64_t received = 0;
      auto on_body = [&](const char* data, size_t n) {
        if (Clock::now() > deadline) {
          timed_out = true;
          return false;
        }
        if (body_size && n > *body_size - received) {
          handler_error = Errorf("resposta maior que os {} bytes esperados", *body_size);
          return false;
        }
        received += n;
        if (auto st = handler.Write(std::string_view(data, n)); !st) {
          handler_error = st.error();
          return false;
        }
        return true;
      };
      httplib::Headers headers = {{"User-Agent", "qorctl"}};
      auto res = cli->Get(u->target, headers, on_response, on_body);
      if (handler_error) return std::unexpected(HttpFailure{*handler_error, false});
      if (watchdog.Fired()) timed_out = true;
      if (!location.empty() || timed_out) break;
      if (res) {
        // A proxy's own answer to CONNECT comes back without passing the
        // response handler: no tunnel was opened and the server was never
        // reached. A request for credentials (407) goes to the handler like
        // a status, for the caller to say so; any other answer is named as
        // the proxy's.
        if (!begun) {
          if (proxy && tls != nullptr && res->status != 407) {
            std::string reason = shownReason(res->reason);
            return transport(fmt::format("o proxy {} nao abriu o tunel CONNECT ate {}: respondeu HTTP {}{}",
                                         hostPort(proxy->host, proxy->port), hostPort(u->host, u->port), res->status,
                                         reason.empty() ? "" : " " + reason));
          }
          if (auto st = handler.Begin(res->status); !st) return std::unexpected(HttpFailure{st.error(), false});
        }
        done = true;
        break;
      }
      failure = describe(res.error(), tls != nullptr ? tls->get_openssl_verify_result() : X509_V_OK);
      // Only a connection that could not be made is retried on the next address.
      if (res.error() != httplib::Error::Connection) break;
    }
    if (done) return {};
    if (timed_out || (Clock::now() >= deadline && location.empty())) return transport("tempo limite excedido");
    if (location.empty()) return transport(failure.empty() ? "sem resposta" : failure);
    if (redirects >= kMaxRedirects) return transport("redirecionamentos demais (maximo 10)");
    current = resolveLocation(*u, location);
  }
}

}  // namespace qor::net
