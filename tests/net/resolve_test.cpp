/*
 * Exercises ResolveHost against temporary hosts and resolv.conf files and a DNS server running in
 * a thread of the test process. The fixture writes the files, and the config it returns carries
 * the server's port, which steers the lookups to loopback. The server builds replies from a table
 * of addresses, or passes the query to an entry's callback, which the later tests fill with
 * hand-built records. A responder has to exist before its config is made, because its port is
 * known only once it has bound. The list of names asked is shared between the server thread and
 * the test, under a mutex.
 */
#include "net/resolve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "fakes/fakes.hpp"

namespace qor::net {
namespace {

using base::WriteFile;
using qor::testing::TempDir;
using namespace std::chrono_literals;

// Keeps the order, so comparing the result checks how addresses are sorted as well as which ones
// came back.
std::vector<std::string> Texts(const std::vector<IPAddress>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.String());
  return out;
}

// A small DNS server on 127.0.0.1 (UDP and TCP on one port) answering from
// a table, recording the names asked.
class DnsResponder {
 public:
  // The tests fill this by position, so the field order matters. When `raw` is set, the other
  // three fields are ignored, over TCP as well as UDP, and it runs on the server thread.
  struct Entry {
    std::vector<std::string> a, aaaa;
    bool truncate_udp = false;  // answer UDP with TC set and no records
    // When set, the whole response to a query (its bytes, and the type asked).
    std::function<std::string(const std::string& query, int qtype)> raw;
  };
  // Names not in the table: NXDOMAIN. `silent`: never answer.
  explicit DnsResponder(std::map<std::string, Entry> table, bool silent = false)
      : table_(std::move(table)), silent_(silent) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Same port for UDP and TCP: retry until a free pair is found.
    for (int i = 0; i < 50; ++i) {
      // Port 0 lets the kernel pick a free UDP port. getsockname then writes that number into
      // `sa`, and the TCP bind below asks for the same one.
      sa.sin_port = 0;
      EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // This fails when another socket already holds the TCP port. The UDP socket is then replaced
      // too, because a bound socket cannot be bound a second time.
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_, 4) == 0) break;
      ::close(tcp_);
      ::close(udp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sa.sin_port = 0;
    }
    // `sa` still holds the port of the pair that worked. The thread starts last because serve()
    // reads the sockets without a lock.
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    // serve() sees the flag after its current poll, within about 20 ms when idle. Joining before
    // the closes keeps it from polling descriptors that are already closed.
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  int port() const { return port_; }
  std::vector<std::string> Asked() {
    // The server thread may still be appending, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

 private:
  // Reads length-prefixed labels from `at` and leaves `at` just past the closing zero, on the
  // query type. With `at` 12, the bytes 2 d l 3 n e t 0 give "dl.net" and move `at` to 20.
  // Compression pointers are not followed.
  static std::string name(const std::string& m, size_t& at) {
    std::string out;
    while (at < m.size() && m[at] != 0) {
      size_t len = static_cast<unsigned char>(m[at]);
      if (!out.empty()) out += ".";
      out += m.substr(at + 1, len);
      at += 1 + len;
    }
    ++at;
    return out;
  }

  std::string answer(const std::string& q, bool udp) {
    // The fixed DNS header takes 12 bytes, so the question starts here.
    size_t at = 12;
    std::string qname = name(q, at);
    int qtype = (static_cast<unsigned char>(q[at]) << 8) | static_cast<unsigned char>(q[at + 1]);
    {
      // The lock covers only the log. `table_` does not change after construction, so the lookup
      // below reads it without one. A type other than 1 is logged as AAAA.
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(qname + (qtype == 1 ? "/A" : "/AAAA") + (udp ? "" : "/tcp"));
    }
    // Keeps the header, with its query ID, and the question: the name up to `at`, then two bytes
    // each of type and class. Whatever follows in the query is left out, which is why the counts
    // are cleared below.
    std::string r = q.substr(0, at + 4);
    r[2] = static_cast<char>(0x81);  // response, RD
    r[3] = static_cast<char>(0x80);  // RA, rcode 0
    // These are the answer, authority and additional counts. The question count in bytes 4 and 5
    // stays as the query sent it.
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    auto it = table_.find(qname);
    if (it != table_.end() && it->second.raw) return it->second.raw(q, qtype);
    if (it == table_.end()) {
      r[3] = static_cast<char>(0x83);  // NXDOMAIN
      return r;
    }
    if (udp && it->second.truncate_udp) {
      // Sets the TC bit, 0x81 becoming 0x83, with no answers attached. The same question over TCP
      // has `udp` false and gets the records.
      r[2] = static_cast<char>(r[2] | 0x02);
      return r;
    }
    // A CNAME first, as recursive servers often send, then the records.
    r += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x0c", 14);
    // The CNAME is already one answer, so an entry without addresses for this type still sends a
    // count of 1. Its owner and its target are both the pointer 0xc00c, offset 12, which is the
    // name in the question.
    int count = 1;
    for (const auto& addr : qtype == 1 ? it->second.a : it->second.aaaa) {
      unsigned char bytes[16];
      int family = qtype == 1 ? AF_INET : AF_INET6;
      ::inet_pton(family, addr.c_str(), bytes);
      int n = qtype == 1 ? 4 : 16;
      // The owner is again a pointer to the question's name. Lengths are given explicitly here
      // because the bytes contain zeros, which would end a C string early.
      r += std::string("\xc0\x0c", 2);
      r.push_back(0);
      r.push_back(static_cast<char>(qtype));
      // Class 1, a TTL of 60 seconds, and the high byte of the data length; the low byte, 4 or 16,
      // is pushed next.
      r += std::string("\x00\x01\x00\x00\x00\x3c\x00", 7);
      r.push_back(static_cast<char>(n));
      r.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
      ++count;
    }
    // Only the low byte of the count is written, enough for up to 255 answers. Two A records and
    // the CNAME give 3.
    r[7] = static_cast<char>(count);
    return r;
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The short timeout is what lets the loop look at `stop_` again when no query comes. A
      // timeout and an error are both simply retried.
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[512];
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // answer() reads from offset 12, so anything that is no longer than a header is dropped. A
        // silent server keeps its socket bound, so the client is not refused and has to wait.
        if (n > 12 && !silent_) {
          std::string r = answer(std::string(buf, static_cast<size_t>(n)), true);
          ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[600];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // DNS over TCP puts a two-byte length before the message, so the minimum is 14 and the
        // query starts at `buf + 2`.
        if (n > 14) {
          std::string r = answer(std::string(buf + 2, static_cast<size_t>(n - 2)), false);
          // The reply needs the same prefix, high byte first: 300 bytes become 0x01 0x2c.
          std::string framed = {static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
          framed += r;
          ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }
  }

  std::map<std::string, Entry> table_;
  bool silent_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// Each test gets its own fixture object, and so its own directory for the two files.
class ResolveTest : public ::testing::Test {
 protected:
  // resolv.conf has no syntax for a port, so it travels in the config instead. Both paths are
  // fixed, so a second call in one test writes to the same two files. The default port suits tests
  // that need no server.
  ResolverConfig Config(const std::string& hosts, const std::string& resolv, int port = 1) {
    EXPECT_TRUE(WriteFile(tmp_ / "hosts", hosts, 0644));
    EXPECT_TRUE(WriteFile(tmp_ / "resolv.conf", resolv, 0644));
    return ResolverConfig{tmp_ / "hosts", tmp_ / "resolv.conf", port};
  }
  // For lookups expected to finish by themselves; tests about waiting pass their own deadline.
  static auto Soon() { return std::chrono::steady_clock::now() + 5s; }
  TempDir tmp_;
};

TEST_F(ResolveTest, NumericAddressesAndTheHostsFile) {
  // Each case has to be settled by the literal or the hosts file, since no responder is running.
  // The entries also mix tabs and spaces, a trailing comment, an unreadable address and an empty
  // line, none of which may disturb the others.
  auto cfg = Config(
      "# comment\n127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n"
      "192.0.2.10 Downloads.Example.Org dl   # the mirror\n"
      "192.0.2.11 downloads.example.org\n2001:db8::5 downloads.example.org\n"
      "not-an-address broken.example\n\n",
      "nameserver 127.0.0.1\n");
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"192.0.2.99", {"192.0.2.99"}},
      {"2001:db8::1", {"2001:db8::1"}},
      {"[2001:db8::1]", {"2001:db8::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      // Case-insensitive, every line, IPv4 first, a trailing dot allowed.
      {"DOWNLOADS.example.org", {"192.0.2.10", "192.0.2.11", "2001:db8::5"}},
      {"downloads.example.org.", {"192.0.2.10", "192.0.2.11", "2001:db8::5"}},
      {"dl", {"192.0.2.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = ResolveHost(c.host, Soon(), cfg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Texts(*r), c.want);
  }
}

// A lookup that did reach the silent server would end in an i/o timeout, so the results and
// messages below tell the two apart.
TEST_F(ResolveTest, NamesThatNeverReachDNS) {
  // No hosts file entry for localhost, and a nameserver that would hang.
  DnsResponder dns({}, /*silent=*/true);
  auto cfg = Config("", "nameserver 127.0.0.1\n", dns.port());
  auto r = ResolveHost("localhost", Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"127.0.0.1", "::1"}));
  r = ResolveHost("no-such-host.invalid", Soon(), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup no-such-host.invalid: nome nao encontrado");
  r = ResolveHost("bad name", Soon(), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup bad name: nome invalido");
  EXPECT_TRUE(dns.Asked().empty());
}

TEST_F(ResolveTest, AsksTheNameserverForAAndAAAA) {
  DnsResponder dns({{"db.example.net", {{"198.51.100.7", "198.51.100.8"}, {"2001:db8::7"}}},
                    {"v6only.example.net", {{}, {"2001:db8::6"}}}});
  auto cfg = Config("127.0.0.1 localhost\n", "# resolver\nnameserver 127.0.0.1\noptions timeout:2\n", dns.port());
  auto r = ResolveHost("db.example.net", Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"198.51.100.7", "198.51.100.8", "2001:db8::7"}));
  // The exact list shows one question per type, A first, both over UDP, since TCP would add a
  // suffix.
  EXPECT_EQ(dns.Asked(), (std::vector<std::string>{"db.example.net/A", "db.example.net/AAAA"}));

  // The A reply holds a CNAME and no address. That must not end the lookup before AAAA is asked.
  r = ResolveHost("v6only.example.net", Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"2001:db8::6"}));

  r = ResolveHost("missing.example.net", Soon(), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup missing.example.net: nome nao encontrado");
}

TEST_F(ResolveTest, SearchListAndNdots) {
  DnsResponder dns({{"db.corp.example", {{"10.1.2.3"}, {}}}, {"api.svc", {{"10.9.9.9"}, {}}}});
  auto cfg = Config("", "search lab.example corp.example\nnameserver 127.0.0.1\n", dns.port());
  // A short name goes through the search list first.
  auto r = ResolveHost("db", Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"10.1.2.3"});
  auto asked = dns.Asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "db.lab.example/A");  // NXDOMAIN: next domain
  // The second question is already for the next domain, so NXDOMAIN for A ends a candidate without
  // asking for AAAA.
  EXPECT_EQ(asked[1], "db.corp.example/A");

  // With a dot (ndots 1) the name is tried as it is first.
  r = ResolveHost("api.svc", Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"10.9.9.9"});
  // `asked` was copied before this lookup, so its size is the index of the first new question.
  // Going through the search list first would put "api.svc.lab.example/A" there.
  EXPECT_EQ(dns.Asked().at(asked.size()), "api.svc/A");
}

TEST_F(ResolveTest, TruncatedAnswerIsAskedAgainOverTCP) {
  // The UDP reply carries no records, so the two addresses can only have come over TCP.
  DnsResponder dns({{"big.example.net", {{"203.0.113.1", "203.0.113.2"}, {}, true}}});
  auto cfg = Config("", "nameserver 127.0.0.1\n", dns.port());
  auto r = ResolveHost("big.example.net", Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  auto asked = dns.Asked();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "big.example.net/A");
  EXPECT_EQ(asked[1], "big.example.net/A/tcp");
}

TEST_F(ResolveTest, SilentNameserverEndsAtTheDeadline) {
  DnsResponder dns({}, /*silent=*/true);
  // Five attempts of 30 seconds would allow 150 seconds of waiting; the caller's 300 ms has to win
  // over them.
  auto cfg = Config("", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n", dns.port());
  auto r = ResolveHost("quiet.example.net", std::chrono::steady_clock::now() + 300ms, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup quiet.example.net: i/o timeout");
}

TEST_F(ResolveTest, NoNameserverAnsweringIsReported) {
  // Nothing listens on the port: the datagram is refused, and that is
  // reported at once rather than at the deadline.
  auto cfg = Config("", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", 1);
  // Waiting to the deadline would end in an i/o timeout, so the message shows which way the lookup
  // ended.
  auto r = ResolveHost("nobody.example.net", std::chrono::steady_clock::now() + 60s, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup nobody.example.net: nenhum servidor DNS respondeu");
}

// --- Answers that do not belong to the question --------------------------

std::string EncodeName(const std::string& dotted) {
  // "dl.net" becomes 2 d l 3 n e t 0, eight bytes. An empty name gives just the zero.
  std::string out;
  size_t b = 0;
  while (b < dotted.size()) {
    size_t e = dotted.find('.', b);
    // The last label has no dot after it. `b` then moves past the end and the loop stops.
    if (e == std::string::npos) e = dotted.size();
    out.push_back(static_cast<char>(e - b));
    out += dotted.substr(b, e - b);
    b = e + 1;
  }
  out.push_back('\0');
  return out;
}

// Owners are spelt out in full, without pointers, because these tests need records whose owner is
// not the name in the question.
std::string Record(const std::string& owner, int type, const std::string& rdata) {
  std::string r = EncodeName(owner);
  // Two bytes of type, class 1, then a four-byte TTL of 60. The data length follows, high byte
  // first.
  r += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1, 0, 0, 0, 60};
  r += {static_cast<char>(rdata.size() >> 8), static_cast<char>(rdata.size() & 0xff)};
  return r + rdata;
}
std::string A(const std::string& owner, const std::string& ip) {
  unsigned char b[4];
  ::inet_pton(AF_INET, ip.c_str(), b);
  return Record(owner, 1, std::string(reinterpret_cast<char*>(b), 4));
}
std::string CNAME(const std::string& owner, const std::string& target) { return Record(owner, 5, EncodeName(target)); }

// A response to `q` carrying `records` for an A question (none for AAAA),
// with the question copied back unless `question` is false.
std::function<std::string(const std::string&, int)> Respond(std::vector<std::string> records, bool question = true,
                                                            int rcode = 0) {
  // Captures by value, because the function outlives the arguments and is called later on the
  // server thread.
  return [=](const std::string& q, int qtype) {
    size_t qend = 12;
    while (qend < q.size() && q[qend] != 0) qend += 1 + static_cast<unsigned char>(q[qend]);
    // Steps over the closing zero, the type and the class. For dl.example.net the walk stops at
    // 27, so the question ends at 32.
    qend += 5;
    std::string r = question ? q.substr(0, qend) : q.substr(0, 12);
    r[2] = static_cast<char>(0x81);
    r[3] = static_cast<char>(0x80 | rcode);
    r[4] = 0;
    // The count must agree with what was copied. Without the question, the records follow the
    // 12-byte header directly, while the ID is kept either way.
    r[5] = question ? 1 : 0;
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    if (qtype != 1) return r;
    for (const auto& rec : records) r += rec;
    r[7] = static_cast<char>(records.size());
    return r;
  };
}

TEST_F(ResolveTest, OnlyRecordsOfTheNameAskedForCount) {
  const std::string q = "dl.example.net";
  // In the shuffled chain the address comes before both aliases, so it can be accepted only once
  // they have been read. The name ending in ".evil" begins with the one asked for, which would
  // fool a prefix comparison.
  struct Case {
    std::string name;
    std::vector<std::string> records;
    std::vector<std::string> want;  // empty: the name is not resolved
  } cases[] = {
      {"the name's own record", {A(q, "192.0.2.1")}, {"192.0.2.1"}},
      {"owner compared without case", {A("DL.Example.NET", "192.0.2.1")}, {"192.0.2.1"}},
      {"another name's record", {A("evil.example.org", "203.0.113.66")}, {}},
      {"alias followed", {CNAME(q, "cdn.example.org"), A("cdn.example.org", "192.0.2.9")}, {"192.0.2.9"}},
      {"alias chain in any order",
       {A("edge.example.com", "192.0.2.10"), CNAME("cdn.example.org", "edge.example.com"), CNAME(q, "cdn.example.org")},
       {"192.0.2.10"}},
      {"record off the alias chain",
       {CNAME(q, "cdn.example.org"), A(q + ".evil", "203.0.113.66"), A("evil.example.org", "203.0.113.67")},
       {}},
      {"aliases in a loop", {CNAME(q, "a.example.org"), CNAME("a.example.org", q)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsResponder dns({{q, {{}, {}, false, Respond(c.records)}}});
    auto cfg = Config("", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", dns.port());
    auto r = ResolveHost(q, Soon(), cfg);
    // The reply itself is accepted here but yields no address, hence "not found" and not a
    // timeout. If the lookup wrongly succeeds, the failure prints the address it took.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << Texts(*r).front();
      EXPECT_EQ(r.error().message(), "lookup dl.example.net: nome nao encontrado");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Texts(*r), c.want);
    }
  }

  // A chain longer than the aliases followed ends without an address.
  std::vector<std::string> chain = {CNAME(q, "h1.example.org")};
  // Adds h1 to h2 up to h9 to h10. With the first alias that makes ten to follow before the
  // address at h10.
  for (int i = 1; i <= 9; ++i) {
    chain.push_back(CNAME("h" + std::to_string(i) + ".example.org", "h" + std::to_string(i + 1) + ".example.org"));
  }
  chain.push_back(A("h10.example.org", "192.0.2.77"));
  DnsResponder dns({{q, {{}, {}, false, Respond(chain)}}});
  auto cfg = Config("", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", dns.port());
  auto r = ResolveHost(q, Soon(), cfg);
  ASSERT_FALSE(r);
  // Keeps indexes 0 to 2, which lead to h3, and the final address record, which then gets h3 as
  // its owner. The first responder holds its own copy of the chain. Together the two lookups show
  // that three aliases are followed and ten are not.
  chain.erase(chain.begin() + 3, chain.end() - 1);  // three aliases
  chain.back() = A("h3.example.org", "192.0.2.77");
  DnsResponder short_chain({{q, {{}, {}, false, Respond(chain)}}});
  cfg = Config("", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", short_chain.port());
  r = ResolveHost(q, Soon(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), std::vector<std::string>{"192.0.2.77"});
}

TEST_F(ResolveTest, ResponseWithoutTheQuestionIsNotAnAnswer) {
  // The right ID and a record, or a "no such name", but no question: not
  // taken, so the wait runs on to its end.
  for (int rcode : {0, 3}) {
    SCOPED_TRACE(rcode);
    // Taking the reply by mistake would show: code 0 would yield the address and code 3 "not
    // found".
    DnsResponder dns(
        {{"dl.example.net", {{}, {}, false, Respond({A("dl.example.net", "203.0.113.66")}, false, rcode)}}});
    auto cfg = Config("", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", dns.port());
    // The 300 ms deadline falls before the one-second attempt is over, so it is the deadline that
    // ends the wait.
    auto r = ResolveHost("dl.example.net", std::chrono::steady_clock::now() + 300ms, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lookup dl.example.net: i/o timeout");
  }
}

}  // namespace
}  // namespace qor::net
