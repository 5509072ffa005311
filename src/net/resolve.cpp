// Our own DNS client rather than Debian's c-ares (libc-ares-dev 1.18.1,
// static libcares.a), measured on Debian 12 with g++ 12:
// - size is no gain either way: one ares_getaddrinfo lookup links 49,584
//   bytes of c-ares code and data into a static program; this file's object
//   holds 35,425 bytes of code, hosts file and resolv.conf reading included;
// - libcares.a calls getservbyname and getservbyport_r, which a static glibc
//   answers only through the host's name-service modules (the static link
//   warns); they are reached only for service names, which we never pass,
//   so this neither hinders nor helps;
// - c-ares bounds each try, not the whole lookup: the overall deadline of
//   ResolveHost would still be our own loop around ares_process;
// - it reads LOCALDOMAIN and RES_OPTIONS from the environment, which a
//   program run as root does not let its caller set.
// Nothing measured favours the switch, so the parser below stays, covered by
// its tests (search list and ndots, truncation and TCP, records of other
// names, a silent server and the deadline).

#include "net/resolve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace qor::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;
// Aliases followed from the name asked for to the one holding addresses.
constexpr int kMaxAliases = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  return out;
}

std::string_view stripComment(std::string_view line) {
  size_t c = line.find_first_of("#;");
  return c == std::string_view::npos ? line : line.substr(0, c);
}

void addUnique(std::vector<IPAddress>& out, const IPAddress& a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

// IPv4 before IPv6, each in the order found.
std::vector<IPAddress> ordered(const std::vector<IPAddress>& in) {
  std::vector<IPAddress> out;
  for (const auto& a : in) {
    if (a.family == AF_INET) addUnique(out, a);
  }
  for (const auto& a : in) {
    if (a.family == AF_INET6) addUnique(out, a);
  }
  return out;
}

std::vector<IPAddress> fromHostsFile(const std::string& path, const std::string& name) {
  std::vector<IPAddress> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  for (const auto& raw : base::SplitLines(*text)) {
    std::string_view line = raw;
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    auto w = words(line);
    if (w.size() < 2) continue;
    IPAddress a;
    std::string addr = w[0];
    if (size_t pct = addr.find('%'); pct != std::string::npos) addr.resize(pct);  // fe80::1%eth0
    if (!ParseIPAddress(addr, a)) continue;
    for (size_t i = 1; i < w.size(); ++i) {
      std::string n = lower(w[i]);
      if (!n.empty() && n.back() == '.') n.pop_back();
      if (n == name) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

struct ResolvConf {
  std::vector<IPAddress> servers;
  std::vector<std::string> search;
  int ndots = 1;
  std::chrono::milliseconds timeout{5000};
  int attempts = 2;
};

ResolvConf readResolvConf(const std::string& path) {
  ResolvConf rc;
  auto text = base::ReadFile(path);
  if (text) {
    for (const auto& raw : base::SplitLines(*text)) {
      auto w = words(stripComment(raw));
      if (w.size() < 2) continue;
      if (w[0] == "nameserver") {
        IPAddress a;
        std::string addr = w[1];
        if (size_t pct = addr.find('%'); pct != std::string::npos) addr.resize(pct);
        if (rc.servers.size() < 3 && ParseIPAddress(addr, a)) rc.servers.push_back(a);
      } else if (w[0] == "search" || w[0] == "domain") {
        // The last of these lines wins, as with the C library.
        rc.search.clear();
        for (size_t i = 1; i < w.size() && rc.search.size() < 6; ++i) {
          std::string d = lower(w[i]);
          while (!d.empty() && d.back() == '.') d.pop_back();
          if (!d.empty()) rc.search.push_back(d);
        }
      } else if (w[0] == "options") {
        for (size_t i = 1; i < w.size(); ++i) {
          auto opt = std::string_view(w[i]);
          auto number = [&](std::string_view prefix, int max) -> std::optional<int> {
            if (!opt.starts_with(prefix)) return std::nullopt;
            int v = 0;
            for (char c : opt.substr(prefix.size())) {
              if (c < '0' || c > '9') return std::nullopt;
              v = std::min(v * 10 + (c - '0'), max);
            }
            return v;
          };
          if (auto v = number("ndots:", 15)) rc.ndots = *v;
          if (auto v = number("timeout:", 30)) rc.timeout = std::chrono::seconds(std::max(1, *v));
          if (auto v = number("attempts:", 5)) rc.attempts = std::max(1, *v);
        }
      }
    }
  }
  if (rc.servers.empty()) {
    // No nameserver line: the local one, as the C library assumes.
    IPAddress local;
    ParseIPAddress("127.0.0.1", local);
    rc.servers.push_back(local);
  }
  return rc;
}

// --- DNS messages -----------------------------------------------------------

bool encodeName(const std::string& name, std::string& out) {
  for (const auto& label : base::Split(name, '.')) {
    if (label.empty() || label.size() > 63) return false;
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
  return out.size() <= 255 + 12;
}

std::optional<std::string> buildQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xff));
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD; one question
  if (!encodeName(name, q)) return std::nullopt;
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type & 0xff));
  q += std::string("\x00\x01", 2);  // class IN
  return q;
}

struct Answer {
  int rcode = 0;
  bool truncated = false;
  std::vector<IPAddress> addrs;
};

uint16_t u16(const std::string& m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

// Reads the (possibly compressed) name at `at` into `out`, lower case and
// dotted, and moves `at` past it; false when malformed.
bool readName(const std::string& m, size_t& at, std::string& out) {
  out.clear();
  size_t pos = at;
  bool jumped = false;
  // Bounded: compression pointers could otherwise go round in a loop.
  for (int guard = 0; guard < 128; ++guard) {
    if (pos >= m.size()) return false;
    auto len = static_cast<unsigned char>(m[pos]);
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return out.size() <= 253;
    }
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return false;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = (static_cast<size_t>(len & 0x3f) << 8) | static_cast<unsigned char>(m[pos + 1]);
      continue;
    }
    if ((len & 0xc0) != 0 || pos + 1 + len > m.size()) return false;
    if (!out.empty()) out.push_back('.');
    out += lower(std::string_view(m).substr(pos + 1, len));
    pos += 1 + len;
  }
  return false;
}

struct Record {
  std::string owner;
  uint16_t type = 0;
  std::string target;  // CNAME
  IPAddress addr;      // A, AAAA
};

// Parses a response to `query` (for `name`, of `type`); nullopt when it is
// not one (wrong id, no question or another one, malformed). Only records
// that belong to the name asked for count: its addresses, or those of the
// name its chain of aliases leads to.
std::optional<Answer> parseResponse(const std::string& m, const std::string& query, const std::string& name,
                                    uint16_t type) {
  if (m.size() < 12 || m.compare(0, 2, query, 0, 2) != 0) return std::nullopt;
  if ((static_cast<unsigned char>(m[2]) & 0x80) == 0) return std::nullopt;  // not a response
  // The question must be there and be ours (names compared without regard
  // to case): an answer without it could be to anything.
  size_t qlen = query.size() - 12;
  if (u16(m, 4) != 1 || m.size() < 12 + qlen || lower(m.substr(12, qlen)) != lower(query.substr(12))) {
    return std::nullopt;
  }
  Answer a;
  a.truncated = (static_cast<unsigned char>(m[2]) & 0x02) != 0;
  a.rcode = static_cast<unsigned char>(m[3]) & 0x0f;
  size_t at = 12 + qlen;
  unsigned count = u16(m, 6);
  std::vector<Record> records;
  for (unsigned i = 0; i < count; ++i) {
    Record r;
    if (!readName(m, at, r.owner) || at + 10 > m.size()) return a.truncated ? std::optional(a) : std::nullopt;
    r.type = u16(m, at);
    uint16_t rclass = u16(m, at + 2);
    uint16_t rdlen = u16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) return a.truncated ? std::optional(a) : std::nullopt;
    bool keep = false;
    if (rclass == 1 && r.type == kTypeCNAME) {
      size_t t = at;
      keep = readName(m, t, r.target) && t <= at + rdlen;
    } else if (rclass == 1 && r.type == type && type == kTypeA && rdlen == 4) {
      r.addr.family = AF_INET;
      std::memcpy(r.addr.bytes, m.data() + at, 4);
      keep = true;
    } else if (rclass == 1 && r.type == type && type == kTypeAAAA && rdlen == 16) {
      r.addr.family = AF_INET6;
      std::memcpy(r.addr.bytes, m.data() + at, 16);
      keep = true;
    }
    if (keep) records.push_back(std::move(r));
    at += rdlen;
  }
  // From the name asked for along its aliases to the first one with addresses.
  std::string current = name;
  for (int hop = 0; hop <= kMaxAliases; ++hop) {
    for (const auto& r : records) {
      if (r.type == type && r.owner == current) a.addrs.push_back(r.addr);
    }
    if (!a.addrs.empty()) break;
    auto alias = std::find_if(records.begin(), records.end(),
                              [&](const Record& r) { return r.type == kTypeCNAME && r.owner == current; });
    if (alias == records.end() || alias->target == current) break;
    current = alias->target;
  }
  return a;
}

int waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    // Rounded up: waking before `until` would end a wait that has time left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return n;
  }
}

// Over TCP, for an answer too large for a datagram.
std::optional<Answer> exchangeTCP(const IPAddress& server, int port, const std::string& query, const std::string& name,
                                  uint16_t type, Clock::time_point until) {
  sockaddr_storage sa{};
  socklen_t len = server.ToSockaddr(port, sa);
  base::UniqueFd s(::socket(server.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS || waitFor(s.get(), POLLOUT, until) <= 0) return std::nullopt;
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return std::nullopt;
  }
  std::string msg;
  msg.push_back(static_cast<char>(query.size() >> 8));
  msg.push_back(static_cast<char>(query.size() & 0xff));
  msg += query;
  size_t sent = 0;
  while (sent < msg.size()) {
    if (waitFor(s.get(), POLLOUT, until) <= 0) return std::nullopt;
    ssize_t n = ::send(s.get(), msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  size_t want = 2;
  char buf[4096];
  while (in.size() < want) {
    if (waitFor(s.get(), POLLIN, until) <= 0) return std::nullopt;
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() >= 2) want = 2 + u16(in, 0);
  }
  return parseResponse(in.substr(2, want - 2), query, name, type);
}

// One question to one server over UDP; nullopt when no usable answer came
// before `until`.
std::optional<Answer> exchange(const IPAddress& server, int port, const std::string& name, uint16_t type,
                               Clock::time_point until) {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id)
    id = static_cast<uint16_t>(::getpid() ^ Clock::now().time_since_epoch().count());
  auto query = buildQuery(id, name, type);
  if (!query) return std::nullopt;
  sockaddr_storage sa{};
  socklen_t len = server.ToSockaddr(port, sa);
  base::UniqueFd s(::socket(server.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  // A connected socket only receives datagrams from the server asked.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return std::nullopt;
  if (::send(s.get(), query->data(), query->size(), 0) != static_cast<ssize_t>(query->size())) return std::nullopt;
  char buf[65536];
  for (;;) {
    if (waitFor(s.get(), POLLIN, until) <= 0) return std::nullopt;
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;  // refused: nothing listens there
    }
    auto a = parseResponse(std::string(buf, static_cast<size_t>(n)), *query, name, type);
    if (!a) continue;  // not ours: keep waiting
    if (a->truncated) {
      if (auto full = exchangeTCP(server, port, *query, name, type, until)) return full;
    }
    return a;
  }
}

enum class Outcome { Found, NoName, NoAnswer };

struct NameResult {
  Outcome outcome = Outcome::NoAnswer;
  std::vector<IPAddress> addrs;
  std::string detail;  // why no answer
};

// Asks the nameservers about one full name, A then AAAA.
NameResult queryName(const ResolvConf& rc, int port, const std::string& name, Clock::time_point deadline) {
  NameResult r;
  bool any_answer = false;
  bool no_name = false;
  int rcode = 0;
  for (uint16_t type : {kTypeA, kTypeAAAA}) {
    bool answered = false;
    for (int attempt = 0; attempt < rc.attempts && !answered; ++attempt) {
      for (const auto& server : rc.servers) {
        auto now = Clock::now();
        if (now >= deadline) break;
        auto until = std::min(deadline, now + rc.timeout);
        auto a = exchange(server, port, name, type, until);
        if (!a) continue;
        if (a->rcode == 0 || a->rcode == 3) {
          answered = true;
          any_answer = true;
          if (a->rcode == 3) no_name = true;
          for (const auto& ip : a->addrs) r.addrs.push_back(ip);
          break;
        }
        rcode = a->rcode;  // server failure or refusal: try the next one
      }
    }
    if (no_name && type == kTypeA) break;  // the name does not exist at all
  }
  if (!r.addrs.empty()) {
    r.outcome = Outcome::Found;
  } else if (any_answer) {
    r.outcome = Outcome::NoName;
  } else {
    r.detail = rcode != 0 ? "servidor DNS recusou a consulta (rcode " + std::to_string(rcode) + ")"
                          : "nenhum servidor DNS respondeu";
  }
  return r;
}

}  // namespace

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family == AF_INET || family == AF_INET6) ::inet_ntop(family, bytes, buf, sizeof buf);
  return buf;
}

socklen_t IPAddress::ToSockaddr(int port, sockaddr_storage& out) const {
  out = {};
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin_addr, bytes, 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&s->sin6_addr, bytes, 16);
  return sizeof(sockaddr_in6);
}

bool IPAddress::operator==(const IPAddress& o) const {
  return family == o.family && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
}

bool ParseIPAddress(std::string_view text, IPAddress& out) {
  std::string s(text);
  IPAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
  } else {
    return false;
  }
  out = a;
  return true;
}

Result<std::vector<IPAddress>> ResolveHost(std::string_view host_in, Clock::time_point deadline,
                                           const ResolverConfig& config) {
  std::string host(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fail = [&](std::string_view why) { return Fail(Errorf("lookup {}: {}", host_in, why)); };
  IPAddress numeric;
  if (ParseIPAddress(host, numeric)) return std::vector<IPAddress>{numeric};

  std::string name = lower(host);
  bool absolute = !name.empty() && name.back() == '.';
  if (absolute) name.pop_back();
  if (name.empty() || name.size() > 253 || name.find_first_of(" \t\r\n/\\") != std::string::npos ||
      name.find("..") != std::string::npos || name.front() == '.') {
    return fail("nome invalido");
  }

  if (auto found = fromHostsFile(config.hosts_file, name); !found.empty()) return ordered(found);
  // Names that never reach DNS.
  if (name == "localhost" || name.ends_with(".localhost")) {
    IPAddress v4, v6;
    ParseIPAddress("127.0.0.1", v4);
    ParseIPAddress("::1", v6);
    return std::vector<IPAddress>{v4, v6};
  }
  if (name == "invalid" || name.ends_with(".invalid")) return fail("nome nao encontrado");

  ResolvConf rc = readResolvConf(config.resolv_conf);
  std::vector<std::string> candidates;
  auto dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
  if (absolute || dots >= rc.ndots) candidates.push_back(name);
  if (!absolute) {
    for (const auto& d : rc.search) candidates.push_back(name + "." + d);
    if (dots < rc.ndots) candidates.push_back(name);
  }
  std::string detail;
  for (const auto& c : candidates) {
    if (Clock::now() >= deadline) return fail("i/o timeout");
    NameResult r = queryName(rc, config.dns_port, c, deadline);
    if (r.outcome == Outcome::Found) return ordered(r.addrs);
    if (r.outcome == Outcome::NoAnswer) {
      // No server answered: other search names would not fare better.
      detail = r.detail;
      break;
    }
  }
  if (Clock::now() >= deadline) return fail("i/o timeout");
  return fail(detail.empty() ? "nome nao encontrado" : detail);
}

}  // namespace qor::net
