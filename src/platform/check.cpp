/*
 * Checks a host and the services it depends on, and turns each finding into a result with an
 * identifier, a level and a reason. RunChecks first settles which stacks are meant, then calls the
 * check functions in a fixed order, and they append to one shared list. Most facts about the host
 * come through the functions in HostProbes, so a caller can supply its own in place of RealProbes;
 * docker and Swarm are asked through the runner in the context. The docker step has to come before
 * the disk step, which measures the directory it returns. The finished list is then summarised or
 * printed as text or JSON.
 */
#include "platform/check.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "compose/generator.hpp"
#include "docker/swarm.hpp"
#include "net/http.hpp"
#include "net/resolve.hpp"
#include "net/tcp_probe.hpp"
#include "platform/check_images.hpp"
#include "platform/prereqs.hpp"

namespace qor::platform {

namespace {

// The component word that selects every stack marked PartOfFull; it is handled apart from the
// words that FindWord looks up.
constexpr std::string_view kFullWord = "full";

// ---- real probes ----

Result<DiskSpace> realDiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "statvfs", path));
  // f_bavail leaves out the blocks reserved for root, so the free figure is what ordinary
  // processes can use. Both counts are in units of f_frsize: 1,000,000 blocks of 4096 bytes are
  // 4,096,000,000 bytes, about 3.8 GiB. The cast comes before the product so that it is computed
  // in 64 bits.
  return DiskSpace{.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                   .total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

// The affinity mask is asked first because it shows what this process may use: pinned to 2 of 8
// CPUs, it reports 2. hardware_concurrency is the fallback when that call fails, and its 0 for
// "unknown" becomes 1, so the result is at least 1.
unsigned realCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Binds a listening-type socket on the wildcard address of one family.
// true: it could; false: the port is held; an error: anything else.
Result<bool> bindFamily(int family, int port) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (errno == EAFNOSUPPORT) return true;  // no such family on this host: nothing can hold it
    return Fail(ErrnoError(errno));
  }
  int one = 1;
  // A connection of an earlier listener in TIME_WAIT does not make the port taken.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len = 0;
  // IPV6_V6ONLY keeps the IPv6 wildcard from covering IPv4 as well. Without it, a program holding
  // only the IPv4 port would make the IPv6 test fail too, and each family could not be judged by
  // itself.
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  if (errno == EADDRINUSE) return false;
  if (errno == EADDRNOTAVAIL && family == AF_INET6) return true;  // IPv6 disabled
  // A refusal for lack of privilege, as with port 80 for an ordinary user, ends here as an error
  // and not as "held"; checkPorts turns it into a warning.
  return Fail(ErrnoError(errno));
}

// The port is free only when both families can bind it; the first "held" or error ends the loop
// and is returned as it is. Each test socket is closed before the next family is tried, and the
// answer holds only for the moment of the test.
Result<bool> realPortFree(int port) {
  for (int family : {AF_INET, AF_INET6}) {
    auto r = bindFamily(family, port);
    if (!r || !*r) return r;
  }
  return true;
}

// Only the success of the lookup matters here, so the addresses found are dropped. The limit is
// turned into an absolute deadline, which is what ResolveHost takes.
Status realResolve(const std::string& host, std::chrono::milliseconds limit) {
  auto r = net::ResolveHost(host, std::chrono::steady_clock::now() + limit);
  if (!r) return Fail(r.error());
  return {};
}

// Keeps the status number of a response and throws the body away. Begin and Write report success
// whatever they are given, so this handler does not reject a 401 or a 500. status_ stays 0 if
// Begin is not called.
class StatusOnly : public net::BodyHandler {
 public:
  Status Begin(long status) override {
    status_ = status;
    return {};
  }
  Status Write(std::string_view) override { return {}; }
  long status_ = 0;
};

// Passes the status on without judging it; checkRegistry decides what a 401 or a 503 means. An
// error comes back only when the request itself fails.
Result<long> realHTTPSStatus(const std::string& url, std::chrono::milliseconds limit) {
  net::HttpClient client;
  client.timeout = limit;
  client.connect_timeout = limit;
  StatusOnly handler;
  auto r = client.Get(url, handler);
  if (!r) return Fail(r.error().error);
  return handler.status_;
}

Result<long> realHTTPSStatusVia(const std::string& url, std::chrono::milliseconds limit, const Proxy& proxy) {
  net::HttpClient client;
  client.timeout = limit;
  client.connect_timeout = limit;
  client.proxy = net::HttpProxy{.host = proxy.host, .port = proxy.port, .user = proxy.user, .password = proxy.password};
  StatusOnly handler;
  auto r = client.Get(url, handler);
  if (!r) return Fail(r.error().error);
  return handler.status_;
}

// ---- helpers ----

// Columns taken by UTF-8 text: one per character.
size_t width(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. The letter ã is C3 A3: C3 is
  // counted, A3 masked with C0 gives 80 and is not, so the two bytes take one column.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The identifier comes first here but last in CheckResult, so the arguments must not be passed on
// in the order received. Swapping name and id would compile, since both are strings.
CheckResult line(std::string id, std::string name, CheckLevel level, std::string reason) {
  return CheckResult{std::move(name), level, std::move(reason), std::move(id)};
}

// One decimal is for reading only. Limits are compared in bytes, never through this text.
std::string gib(uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB); }

// The numbers of a version text ("v2.24.6", "24.0.7+dfsg1", "20.10.24-ce").
std::vector<int> versionNumbers(std::string_view text) {
  // Skips to the first digit, then reads digit groups joined by single dots and stops at anything
  // else. "v2.24.6" gives 2, 24, 6; "24.0.7+dfsg1" gives 24, 0, 7, since the plus sign ends the
  // reading. Text without digits gives an empty list, which checkDocker treats as an unidentified
  // version.
  std::vector<int> out;
  size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') break;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Further digits are ignored once the number has reached a million. The largest value is
      // therefore 999999 * 10 + 9 = 9,999,999, and a long digit run cannot overflow the int.
      if (n < 1000000) n = n * 10 + (text[i] - '0');
      ++i;
    }
    out.push_back(n);
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

// Compares number by number, not as text, so 20.10 is newer than 20.9. The shorter list is filled
// with zeros first, which makes "24" equal to "24.0.0"; a plain vector comparison would rank the
// shorter one lower. Text without numbers counts as version 0, so callers test for that case
// beforehand.
bool atLeast(std::string_view have, std::string_view want) {
  auto a = versionNumbers(have);
  auto b = versionNumbers(want);
  a.resize(std::max(a.size(), b.size()), 0);
  b.resize(a.size(), 0);
  return a >= b;
}

// Runs one docker command and collects its output. The 20-second limit keeps a daemon that accepts
// a request but does not answer from holding up the checks for good.
base::ProcessOutput runCollect(base::ProcessRunner& runner, std::vector<std::string> argv) {
  base::Command c = base::Command::Collect(std::move(argv));
  c.timeout = std::chrono::seconds(20);
  return runner.Run(c);
}

// Trimming comes before the cut, so blank lines at the start do not give an empty result. With no
// line break, find returns npos and the whole text is kept.
std::string firstLine(std::string_view text) {
  auto t = base::TrimSpace(std::string(text));
  return t.substr(0, t.find('\n'));
}

// What the command wrote to its error stream explains more than the runner's own error, so that is
// used only when the stream is empty. The result can still be empty if neither has anything to
// say.
std::string failureText(const base::ProcessOutput& out) {
  std::string why = firstLine(out.err);
  if (why.empty() && out.error) why = out.error->message();
  return why;
}

bool has(const std::vector<std::string>& stacks, std::string_view s) {
  return std::find(stacks.begin(), stacks.end(), s) != stacks.end();
}

// The nearest existing directory at or above `path` (a fresh host has no
// /opt/qor yet; its room is that of the file system it will be created on).
std::string existingAncestor(std::string path) {
  while (!path.empty() && path != "/" && !base::IsDirectory(path)) path = base::DirName(path);
  // For /opt/qor on a host that has only /opt, the loop above stops at /opt. An empty path is
  // measured at the root.
  return path.empty() ? "/" : path;
}

// The limits are exclusive: exactly fail_below bytes no longer fails, and exactly warn_below is
// Ok. fail_below has to be the smaller one, or the warning could not be reached. A failed
// measurement is only a warning. Since the texts are rounded, 9.99 GiB against a minimum of 10
// fails while both print as 10.0 GiB.
CheckResult diskLine(const std::string& id, const std::string& name, const std::string& path, const HostProbes& probes,
                     uint64_t fail_below, uint64_t warn_below) {
  auto space = probes.disk_space(existingAncestor(path));
  if (!space) return line(id, name, CheckLevel::Warn, "nao foi possivel medir: " + space.error().message());
  const std::string room = gib(space->free_bytes) + " livres";
  if (space->free_bytes < fail_below) {
    return line(id, name, CheckLevel::Fail, fmt::format("{} (minimo {})", room, gib(fail_below)));
  }
  if (space->free_bytes < warn_below) {
    return line(id, name, CheckLevel::Warn, fmt::format("{} (recomendado {})", room, gib(warn_below)));
  }
  return line(id, name, CheckLevel::Ok, room);
}

// kB of one /proc/meminfo field, or nullopt.
std::optional<uint64_t> meminfoField(const std::string& text, std::string_view key) {
  for (const auto& l : base::Split(text, '\n')) {
    // The colon must follow the key directly, so a longer field name that merely begins with the
    // same letters is not taken for it.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != ':') continue;
    std::string_view rest = std::string_view(l).substr(key.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uint64_t kb = 0;
    size_t digits = 0;
    // Stopping at 18 digits keeps the value below 10^18, which fits in 64 bits. From "MemTotal:
    // 16384000 kB" this reads 16384000; the unit after it is not looked at.
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18; ++digits) {
      kb = kb * 10 + static_cast<uint64_t>(rest[digits] - '0');
    }
    // A field without a number counts as unreadable and not as 0, which checkCapacity would report
    // as a host without memory.
    if (digits == 0) return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

// Gives the PRETTY_NAME value of an os-release file, or an empty string when the file or the entry
// is missing. checkHost then shows a general word instead, so a failure here does not change the
// verdict.
std::string osName(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  for (const auto& l : base::Split(*text, '\n')) {
    if (!l.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". One pair of double quotes around the value is removed;
    // escapes inside it stay as written.
    std::string v = l.substr(12);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// One infrastructure service and its settings. svc points into the Config handed to servicesOf, so
// an entry must not outlive that object. The service may also be a local one; checkExternal sorts
// those out by mode.
struct ExternalService {
  std::string_view key;
  const config::InfraServiceConfig* svc;
};

// True when a chosen stack reaches the infrastructure service `key` (its
// data service, local or on an external server). The standalone stacks
// serve theirs and reach none.
bool usedBy(const std::vector<std::string>& stacks, std::string_view key) {
  for (const auto& e : base::Stacks().All()) {
    if (e.Standalone || !has(stacks, e.Stack)) continue;
    for (const auto& d : e.Data) {
      if (d.Service == key) return true;
    }
  }
  return false;
}

// The infrastructure services the chosen stacks use, in catalogue order.
std::vector<ExternalService> servicesOf(const config::Config& cfg, const std::vector<std::string>& stacks) {
  std::vector<ExternalService> out;
  for (const auto& e : config::kServiceCatalogue) {
    // The catalogue row holds a pointer to a member of cfg.Services, so one row gives both the key
    // and the place of its settings.
    if (usedBy(stacks, e.key)) out.push_back({e.key, &(cfg.Services.*e.field)});
  }
  return out;
}

// ---- the checks ----

void checkHost(base::Context& ctx, const HostProbes& probes, CheckResults& out) {
  // The effective user counts, so a run through sudo passes.
  if (probes.effective_uid() == 0) {
    out.push_back(line("host.root", "root", CheckLevel::Ok, "executando como root"));
  } else {
    out.push_back(line("host.root", "root", CheckLevel::Fail, "qorctl precisa ser executado como root"));
  }
  if (auto st = CheckOS(ctx.paths.OSRelease); st) {
    std::string name = osName(ctx.paths.OSRelease);
    out.push_back(line("host.os", "distribuicao", CheckLevel::Ok, name.empty() ? "suportada" : name));
  } else {
    out.push_back(line("host.os", "distribuicao", CheckLevel::Fail, st.error().message()));
  }
}

// Docker and Compose present and recent enough, the daemon answering; gives
// Docker's data directory when the daemon told it.
std::string checkDocker(base::Context& ctx, CheckResults& out) {
  auto& runner = ctx.runner;
  // All three docker lines are written even when the program is missing, so the results carry the
  // same identifiers either way. The empty return value leads checkDisk to warn that the data
  // directory is unknown.
  if (!runner.LookPath("docker")) {
    out.push_back(line("docker.version", "docker", CheckLevel::Fail, "docker nao encontrado no PATH"));
    out.push_back(line("docker.compose", "docker compose", CheckLevel::Fail, "docker nao encontrado no PATH"));
    out.push_back(line("docker.daemon", "daemon docker", CheckLevel::Fail, "docker nao encontrado no PATH"));
    return "";
  }
  auto client = runCollect(runner, {"docker", "version", "--format", "{{.Client.Version}}"});
  const std::string version = firstLine(client.out);
  // Judged by the output and not by the exit status: with the daemon down, docker version fails
  // but still prints the client's version. The daemon gets its own line further down, so its
  // failure must not spoil this one.
  if (version.empty() || versionNumbers(version).empty()) {
    out.push_back(line("docker.version", "docker", CheckLevel::Fail,
                       "versao nao identificada" + (client.ok() ? "" : ": " + failureText(client))));
  } else if (!atLeast(version, kMinDockerVersion)) {
    out.push_back(line("docker.version", "docker", CheckLevel::Fail,
                       fmt::format("versao {} (minimo {})", version, kMinDockerVersion)));
  } else {
    out.push_back(line("docker.version", "docker", CheckLevel::Ok, "versao " + version));
  }

  auto compose = runCollect(runner, {"docker", "compose", "version", "--short"});
  const std::string cversion = firstLine(compose.out);
  // Here the exit status does count. The plugin gives its version without the daemon, so a failing
  // command points to the plugin itself.
  if (!compose.ok() || versionNumbers(cversion).empty()) {
    out.push_back(line("docker.compose", "docker compose", CheckLevel::Fail,
                       "plugin docker compose nao encontrado" + (compose.ok() ? "" : ": " + failureText(compose))));
  } else if (!atLeast(cversion, kMinComposeVersion)) {
    out.push_back(line("docker.compose", "docker compose", CheckLevel::Fail,
                       fmt::format("versao {} (minimo {})", cversion, kMinComposeVersion)));
  } else {
    out.push_back(line("docker.compose", "docker compose", CheckLevel::Ok, "versao " + cversion));
  }

  // The data directory comes from the daemon, so this one command both shows that it answers and
  // finds the path for checkDisk.
  auto info = runCollect(runner, {"docker", "info", "--format", "{{.DockerRootDir}}"});
  const std::string root = firstLine(info.out);
  if (!info.ok()) {
    out.push_back(line("docker.daemon", "daemon docker", CheckLevel::Fail, "nao responde: " + failureText(info)));
    return "";
  }
  out.push_back(line("docker.daemon", "daemon docker", CheckLevel::Ok, "respondendo"));
  return root;
}

// Reports the room for the program's own directory and for Docker's data, each against its own
// limits. docker_root is what checkDocker returned.
void checkDisk(base::Context& ctx, const std::string& docker_root, const HostProbes& probes, CheckResults& out) {
  out.push_back(diskLine("disk.qor", "disco " + ctx.paths.Qor, ctx.paths.Qor, probes, kQorDiskFail, kQorDiskWarn));
  // Only an absolute path can be measured. Anything else is a warning, because a daemon that does
  // not answer already has its own failure line and would otherwise count twice.
  if (docker_root.empty() || docker_root.front() != '/') {
    out.push_back(line("disk.docker", "disco docker", CheckLevel::Warn,
                       "diretorio de dados do Docker desconhecido (daemon sem resposta)"));
    return;
  }
  out.push_back(
      diskLine("disk.docker", "disco docker " + docker_root, docker_root, probes, kDockerDiskFail, kDockerDiskWarn));
}

void checkCapacity(const std::vector<std::string>& stacks, const HostProbes& probes, CheckResults& out) {
  // The needs of the chosen stacks are added up, so the same host can pass for one component and
  // fall short for all of them together.
  const Requirement need = RequirementOf(stacks);
  auto text = probes.meminfo();
  std::optional<uint64_t> kb;
  // A file that cannot be read and a file without the field both leave kb empty and end in the
  // same warning; only the first has an error text to add.
  if (text) kb = meminfoField(*text, "MemTotal");
  if (!kb) {
    out.push_back(line("host.memory", "memoria", CheckLevel::Warn,
                       "nao foi possivel ler /proc/meminfo" + (text ? std::string() : ": " + text.error().message())));
  } else {
    // The kB of /proc/meminfo are units of 1024 bytes: 16384000 of them are 16,777,216,000 bytes,
    // shown as 15.6 GiB.
    const uint64_t have = *kb * 1024;
    const std::string what = fmt::format("{} no total, recomendado {}", gib(have), gib(need.memory_bytes));
    // The kernel keeps part of the installed memory: a host sold with the
    // recommended amount reports a little less, so only well below fails.
    if (have < need.memory_bytes / 4 * 3) {
      // Below three quarters of the recommendation. With 8 GiB recommended, less than 6 GiB fails,
      // from 6 up to just under 8 warns, and 8 or more is Ok.
      out.push_back(line("host.memory", "memoria", CheckLevel::Fail, what));
    } else if (have < need.memory_bytes) {
      out.push_back(line("host.memory", "memoria", CheckLevel::Warn, what));
    } else {
      out.push_back(line("host.memory", "memoria", CheckLevel::Ok, what));
    }
  }
  const unsigned cores = probes.cpu_count();
  const std::string what = fmt::format("{} disponiveis, recomendado {}", cores, need.cores);
  // Too few cores give a warning at most, whereas memory far below the recommendation fails.
  out.push_back(line("host.cpus", "cpus", cores >= need.cores ? CheckLevel::Ok : CheckLevel::Warn, what));
}

void checkPorts(base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& stacks,
                const HostProbes& probes, CheckResults& out) {
  // The stack with the balancer (the manager's) holds both ports once it
  // runs: taken ports are expected on a host where it is installed.
  const base::StackEntry* holder = nullptr;
  // The first chosen stack with a balancer is enough, since it is used only to find its compose
  // file. When no chosen stack has one, nobody will need the two ports and no port line is
  // written.
  for (const auto& e : ctx.stacks.All()) {
    if (!e.Balancer.empty() && has(stacks, e.Stack)) {
      holder = &e;
      break;
    }
  }
  if (holder == nullptr) return;
  // "Installed" means that the stack's compose file is in the configuration directory; whether its
  // containers run is not asked. It only decides if a taken port is a warning or a failure.
  const bool installed = base::IsRegularFile(base::JoinPath(ctx.paths.ConfigDir(), holder->ComposeFileName()));
  const std::pair<const char*, int64_t> ports[] = {{"http", cfg.Manager.HTTPPort}, {"https", cfg.Manager.HTTPSPort}};
  for (const auto& [scheme, port] : ports) {
    const std::string id = fmt::format("port.{}", scheme);
    const std::string name = fmt::format("porta {} {}", scheme, port);
    // The range is tested before the probe, which narrows the number to 16 bits: 65616 would turn
    // into 80 and the wrong port would be tested. The loop goes on, so the other port still gets
    // its line.
    if (port < 1 || port > 65535) {
      out.push_back(
          line(id, fmt::format("porta {}", scheme), CheckLevel::Fail, fmt::format("porta {} invalida", port)));
      continue;
    }
    auto is_free = probes.port_free(static_cast<int>(port));
    if (!is_free) {
      // An inconclusive test says nothing about the port being taken, so it does not fail the
      // host.
      out.push_back(line(id, name, CheckLevel::Warn, "nao foi possivel testar: " + is_free.error().message()));
    } else if (*is_free) {
      out.push_back(line(id, name, CheckLevel::Ok, "livre"));
    } else if (installed) {
      out.push_back(line(id, name, CheckLevel::Warn, "em uso (esperado se o balanceador do manager ja esta rodando)"));
    } else {
      out.push_back(line(id, name, CheckLevel::Fail, "em uso por outro programa"));
    }
  }
}

// The registry of platform.registry answers: its name resolves and its
// /v2/ endpoint answers over verified HTTPS. A loopback registry is not looked
// up in DNS, and Docker reaches it over plain HTTP when it has no TLS, so only
// a TCP connection to it is tried.
void checkRegistry(const config::Config& cfg, const HostProbes& probes, CheckResults& out) {
  const std::string configured = config::ImageRegistry(cfg);
  // Later steps use the parsed parts (host, port, IPv6 flag), so text that does not parse ends the
  // registry check with this one line.
  auto addr = config::ParseRegistry(configured);
  if (!addr) {
    out.push_back(
        line("registry.config", "registry", CheckLevel::Fail, "platform.registry invalido: " + addr.error().message()));
    return;
  }
  if (addr->Loopback()) {
    out.push_back(
        line("registry.dns", "registry dns", CheckLevel::Ok, addr->Host + " e um endereco local (sem consulta DNS)"));
    // Docker tries TLS first and then plain HTTP, each on its default port
    // when none is given.
    std::vector<int64_t> ports = {addr->Port};
    // Port 0 stands for "none given". A port written in the setting is the only one tried.
    if (addr->Port == 0) ports = {443, 80};
    std::string why;
    for (int64_t port : ports) {
      // The brackets are for the message only, as in [::1]:5000; the probe gets the bare host.
      const std::string where = fmt::format("{}:{}", addr->IPv6 ? "[" + addr->Host + "]" : addr->Host, port);
      // The first port that accepts settles the check. Otherwise the reasons are gathered, so the
      // failure line explains each port that was tried.
      if (auto st = probes.tcp_connect(addr->Host, port, kConnectCheckLimit); st) {
        out.push_back(
            line("registry.local", "registry local", CheckLevel::Ok,
                 where + " aceita conexoes (registry local: o Docker usa HTTP sem TLS; testada so a conexao TCP)"));
        return;
      } else {
        why += (why.empty() ? "" : "; ") + where + ": " + st.error().message();
      }
    }
    out.push_back(line("registry.local", "registry local", CheckLevel::Fail, "sem conexao: " + why));
    return;
  }
  const std::string& host = addr->Host;
  const std::string url = "https://" + addr->Authority() + "/v2/";
  // Through a proxy the proxy looks the name up (a host that reaches the
  // registry only through it often cannot resolve the name itself).
  auto proxy = probes.env ? ProxyFor(host, addr->Port == 0 ? 443 : addr->Port, probes.env)
                          : Result<std::optional<Proxy>>(std::optional<Proxy>());
  // There are three outcomes: an error, which fails the check; an empty optional, which means a
  // direct connection; and a proxy to go through. Probes without an env function count as having
  // no proxy.
  if (!proxy) {
    out.push_back(line("registry.https", "registry https", CheckLevel::Fail, proxy.error().message()));
    return;
  }
  if (*proxy) {
    const Proxy& via = **proxy;
    // No query is made here. The line is written so that registry.dns appears on this path too.
    out.push_back(line("registry.dns", "registry dns", CheckLevel::Ok,
                       fmt::format("{} resolvido pelo proxy {} (HTTPS_PROXY)", host, via.shown)));
    // A set of probes without this function gives an error like any other failed request, and so a
    // failure line. Falling back to the direct probe would test a route that is not the configured
    // one.
    auto status = probes.https_status_via ? probes.https_status_via(url, kRegistryCheckLimit, via)
                                          : Result<long>(Fail(Error("proxy nao suportado")));
    const std::string through = fmt::format("via proxy {}", via.shown);
    if (!status) {
      out.push_back(line("registry.https", "registry https", CheckLevel::Fail,
                         fmt::format("{} sem resposta {}: {}", url, through, status.error().message())));
    } else if (*status == 407) {
      // 407 is the proxy's own answer, so the registry was not reached. Without this case the
      // number would pass as Ok below, because it is under 500.
      out.push_back(line("registry.https", "registry https", CheckLevel::Fail,
                         fmt::format("o proxy {} recusou as credenciais (HTTP 407)", via.shown)));
    } else {
      out.push_back(line("registry.https", "registry https", *status >= 500 ? CheckLevel::Warn : CheckLevel::Ok,
                         fmt::format("{} respondeu HTTP {} {}", url, *status, through)));
    }
    return;
  }
  // The direct path needs the name resolved on this host. If that fails, HTTPS is not tried, but
  // its line is still written as a failure.
  if (auto st = probes.resolve(host, kConnectCheckLimit); !st) {
    out.push_back(line("registry.dns", "registry dns", CheckLevel::Fail,
                       fmt::format("{} nao resolve: {}", host, st.error().message())));
    out.push_back(line("registry.https", "registry https", CheckLevel::Fail, "sem nome resolvido"));
    return;
  }
  out.push_back(line("registry.dns", "registry dns", CheckLevel::Ok, host + " resolvido"));
  auto status = probes.https_status(url, kRegistryCheckLimit);
  if (!status) {
    out.push_back(line("registry.https", "registry https", CheckLevel::Fail,
                       fmt::format("{} sem resposta: {}", url, status.error().message())));
  } else if (*status >= 500) {
    // A 5xx answer shows that name, route and TLS work and that the trouble is on the server's
    // side, so it warns instead of failing.
    out.push_back(
        line("registry.https", "registry https", CheckLevel::Warn, fmt::format("{} respondeu HTTP {}", url, *status)));
  } else {
    // Everything below 500 is Ok. A registry that wants a login answers 401 at /v2/, and that is
    // proof enough that it can be reached.
    out.push_back(
        line("registry.https", "registry https", CheckLevel::Ok, fmt::format("{} respondeu HTTP {}", url, *status)));
  }
}

void checkExternal(const config::Config& cfg, const std::vector<std::string>& stacks, const HostProbes& probes,
                   CheckResults& out) {
  // Only services that the chosen stacks use are looked at, so a wrong setting for an unused one
  // does not fail the checks.
  for (const auto& [key, svc] : servicesOf(cfg, stacks)) {
    if (svc->Mode != config::kModeExternal) continue;
    const std::string id = fmt::format("external.{}", key);
    const std::string name = fmt::format("servico externo {}", key);
    // Incomplete settings are reported as such before any connection is tried. Port 0 has to be
    // caught here, because TestTCPConnection refuses only numbers below 0 or above 65535.
    if (svc->Host.empty() || svc->Port < 1 || svc->Port > 65535) {
      out.push_back(line(id, name, CheckLevel::Fail, "host ou porta nao configurados"));
      continue;
    }
    const std::string where = fmt::format("{}:{}", svc->Host, svc->Port);
    if (auto st = probes.tcp_connect(svc->Host, svc->Port, kConnectCheckLimit); !st) {
      // The real probe puts the address in its error text, so it is not added here; the success
      // line has to name it itself.
      out.push_back(line(id, name, CheckLevel::Fail, st.error().message()));
    } else {
      out.push_back(line(id, name, CheckLevel::Ok, where + " aceita conexoes"));
    }
  }
}

// ---- Swarm ----

// How a command line names a node: its host name when that is a valid and
// unique name, its ID otherwise (IDs are the engine's own letters and digits).
std::string nodeRef(const docker::SwarmNode& n, const std::vector<docker::SwarmNode>& all) {
  // The count includes the node itself, so 1 means that no other node has the name. If two nodes
  // are both called web, each is shown by its ID, as docker would find the name ambiguous.
  const bool unique =
      std::count_if(all.begin(), all.end(), [&](const docker::SwarmNode& o) { return o.Hostname == n.Hostname; }) == 1;
  if (unique && docker::CheckNodeName(n.Hostname)) return n.Hostname;
  return n.ID;
}

// Why a node is not taking tasks: its state when it is not up, else its availability.
std::string notReadyWord(const docker::SwarmNode& n) {
  // The state goes first because a node that is down can still have the availability "active",
  // which would explain nothing. "down" with "active" gives "down"; "ready" with "drain" gives
  // "drain".
  if (n.State != "ready") return n.State.empty() ? "sem estado" : n.State;
  return n.Availability.empty() ? "sem disponibilidade" : n.Availability;
}

// At most `limit` names, then how many more.
std::string nameList(const std::vector<std::string>& names, size_t limit = 8) {
  // With the limit of 8, ten names print as the first eight followed by "e mais 2"; exactly eight
  // are printed in full.
  if (names.size() <= limit) return base::Join(names, ", ");
  std::vector<std::string> head(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(limit));
  return fmt::format("{} e mais {}", base::Join(head, ", "), names.size() - limit);
}

void checkSwarm(base::Context& ctx, const config::Config& cfg, CheckResults& out) {
  // Under any other orchestrator the results have no Swarm lines at all.
  if (cfg.Platform.Orchestrator != config::kOrchestratorSwarm) return;
  docker::SwarmClient swarm(ctx.runner);
  auto info = swarm.Info();
  out.push_back(SwarmManagerLine(info));
  // Nodes can be listed only on a manager. Asking elsewhere would add a second failure for the
  // cause already reported in the line above.
  if (!info || !SwarmManagerProblem(*info).empty()) return;
  out.push_back(SwarmWorkersLine(swarm.Nodes()));
}

}  // namespace

// Says what keeps this host from acting as a Swarm manager, with the command or place to look at
// next; an empty string means nothing does. The known bad states come first, then unknown ones, so
// the manager question is asked only for an active node. checkSwarm and SwarmManagerLine both rely
// on the empty result.
std::string SwarmManagerProblem(const docker::SwarmInfo& info) {
  const std::string& state = info.LocalNodeState;
  if (state == "inactive") {
    return "este host nao faz parte de um Swarm; execute: docker swarm init --advertise-addr <endereco deste host>";
  }
  if (state == "pending") {
    return "a entrada deste host no Swarm nao terminou (estado pending); confira a rede ate o manager (porta 2377) e "
           "veja: docker info";
  }
  if (state == "locked") return "o Swarm deste host esta bloqueado (autolock); execute: docker swarm unlock";
  if (state == "error") {
    return fmt::format("o Swarm deste host esta com erro: {}; veja: docker info",
                       info.Error.empty() ? "sem detalhes" : info.Error);
  }
  if (state != "active") return fmt::format("estado do Swarm desconhecido: {}; veja: docker info", state);
  if (!info.ControlAvailable) {
    // The ID goes into a command meant to be copied, so it is used only if it has the form of a
    // node name; otherwise a placeholder stands there.
    const std::string self = docker::CheckNodeName(info.NodeID) ? info.NodeID : "<este no>";
    return fmt::format(
        "este host e um worker do Swarm, nao um manager; rode o qorctl num manager ou, num manager, execute: "
        "docker node promote {}",
        self);
  }
  return "";
}

// Fails in two different ways: the state could not be read at all, or it was read and
// SwarmManagerProblem found something. It has no warning level.
CheckResult SwarmManagerLine(const Result<docker::SwarmInfo>& info) {
  const std::string id = "swarm.manager";
  const std::string name = "swarm";
  if (!info) {
    return line(id, name, CheckLevel::Fail, "nao foi possivel ler o estado do Swarm: " + info.error().message());
  }
  if (auto problem = SwarmManagerProblem(*info); !problem.empty()) return line(id, name, CheckLevel::Fail, problem);
  return line(id, name, CheckLevel::Ok, "este host e um manager ativo do Swarm");
}

// Judges the nodes that carry the worker label: none labelled fails, all ready is Ok, some ready
// warns, and none ready fails. With three labelled and one of them drained, the line is a warning
// that says 2 of 3 are ready, names the third with its reason and gives the command that brings it
// back.
CheckResult SwarmWorkersLine(const Result<std::vector<docker::SwarmNode>>& nodes) {
  const std::string id = "swarm.workers";
  const std::string name = "nos worker";
  const std::string label = fmt::format("{}={}", docker::kWorkerLabel, docker::kWorkerLabelValue);
  if (!nodes) {
    return line(id, name, CheckLevel::Fail, "nao foi possivel listar os nos do Swarm: " + nodes.error().message());
  }
  // every takes all nodes, labelled or not, and is shown only when none has the label, so the
  // reader can pick one. The other lists hold labelled nodes only: away has the names with reasons
  // for the message, while drained and down have bare names for the commands.
  std::vector<std::string> every, ready, away, drained, down;
  size_t labelled = 0;
  for (const auto& n : *nodes) {
    const std::string ref = nodeRef(n, *nodes);
    every.push_back(ref);
    if (!n.Worker()) continue;
    ++labelled;
    if (n.Ready()) {
      ready.push_back(ref);
      continue;
    }
    // Each node that is not ready goes into away and into exactly one of drained and down, so the
    // advice below covers all of them.
    away.push_back(fmt::format("{} ({})", ref, notReadyWord(n)));
    (n.State == "ready" ? drained : down).push_back(ref);
  }
  if (labelled == 0) {
    return line(id, name, CheckLevel::Fail,
                fmt::format("nenhum no tem o rotulo {}; execute: qorctl nodes label <no> worker (nos: {})", label,
                            nameList(every)));
  }
  if (away.empty()) {
    return line(id, name, CheckLevel::Ok,
                fmt::format("{} no(s) com o rotulo {}, todos prontos: {}", labelled, label, nameList(ready)));
  }
  // What brings each one back: a drained or paused node takes tasks again
  // when made active; a node that is down needs its own engine looked at.
  std::vector<std::string> fixes;
  for (const auto& ref : drained) fixes.push_back("docker node update --availability active " + ref);
  std::string fix;
  if (!fixes.empty()) fix = "; execute: " + base::Join(fixes, " e ");
  // Both pieces of advice begin with their own "; ", so either can follow the list of nodes alone
  // or after the other.
  if (!down.empty()) {
    fix += fmt::format("; confira o Docker em {} (no proprio no: systemctl status docker)", nameList(down));
  }
  // away is not empty at this point, so an empty ready list means that every labelled node is out.
  if (ready.empty()) {
    return line(id, name, CheckLevel::Fail,
                fmt::format("{} no(s) com o rotulo {}, nenhum pronto: {}{}", labelled, label, nameList(away), fix));
  }
  return line(id, name, CheckLevel::Warn,
              fmt::format("{} de {} nos com o rotulo {} prontos; fora: {}{}", ready.size(), labelled, label,
                          nameList(away), fix));
}

// The probes that ask the real host. The pointer given by env belongs to the process environment
// and is null for an unset variable, so callers must test it and must not free it.
HostProbes RealProbes() {
  return HostProbes{
      .effective_uid = [] { return static_cast<unsigned>(::geteuid()); },
      .disk_space = realDiskSpace,
      .meminfo = [] { return base::ReadFile("/proc/meminfo"); },
      .cpu_count = realCPUCount,
      .port_free = realPortFree,
      .resolve = realResolve,
      .tcp_connect = net::TestTCPConnection,
      .https_status = realHTTPSStatus,
      .https_status_via = realHTTPSStatusVia,
      .env = [](const char* name) -> const char* { return std::getenv(name); },
  };
}

// Walks the catalogue and not the argument, so a stack named twice is counted once and an unknown
// name adds nothing.
Requirement RequirementOf(const std::vector<std::string>& stacks) {
  Requirement r;
  for (const auto& e : base::Stacks().All()) {
    if (!has(stacks, e.Stack)) continue;
    r.memory_bytes += e.MemoryBytes;
    r.cores += e.Cores;
  }
  return r;
}

// Turns the component word into stack names. An empty word means the stacks installed here or,
// when there are none, the same set as the word "full"; any other word has to match one stack. An
// unknown word is an error that lists the accepted ones.
Result<std::vector<std::string>> StacksForComponent(const base::Context& ctx, const std::string& component) {
  std::vector<std::string> out;
  if (component.empty()) {
    for (const auto& e : ctx.stacks.All()) {
      // The compose file on disk marks a stack as installed, the same sign that checkPorts goes
      // by.
      if (base::IsRegularFile(base::JoinPath(ctx.paths.ConfigDir(), e.ComposeFileName()))) out.emplace_back(e.Stack);
    }
    // Falling through with an empty list is intended: on a fresh host the block below fills it
    // with the full set.
    if (!out.empty()) return out;
  }
  if (component.empty() || component == kFullWord) {
    for (const auto& e : ctx.stacks.All()) {
      if (e.PartOfFull) out.emplace_back(e.Stack);
    }
    return out;
  }
  const auto* entry = ctx.stacks.FindWord(component);
  if (entry == nullptr) {
    return Fail(Errorf("componente desconhecido: '{}'\nComponentes disponiveis: {}, {}", component, kFullWord,
                       base::Join(ctx.stacks.ServiceKeys(), ", ")));
  }
  out.emplace_back(entry->Stack);
  return out;
}

CheckResults RunChecks(base::Context& ctx, const config::Config& cfg, const std::string& component) {
  return RunChecks(ctx, cfg, component, RealProbes());
}

// Does the work for both overloads; the caller decides which probes are used. Problems found on
// the way become entries in the list, and later checks still run after an earlier one has failed.
CheckResults RunChecks(base::Context& ctx, const config::Config& cfg, const std::string& component,
                       const HostProbes& probes) {
  CheckResults out;
  auto stacks = StacksForComponent(ctx, component);
  if (!stacks) {
    // Without known stacks there is nothing to measure against, so this single failure is the
    // whole result.
    out.push_back(line("component", "componente", CheckLevel::Fail, stacks.error().message()));
    return out;
  }
  checkHost(ctx, probes, out);
  const std::string docker_root = checkDocker(ctx, out);
  checkDisk(ctx, docker_root, probes, out);
  checkCapacity(*stacks, probes, out);
  checkPorts(ctx, cfg, *stacks, probes, out);
  checkRegistry(cfg, probes, out);
  // Gets the list with the lines of checkRegistry already in it; called earlier, it would not see
  // them.
  RegistryWarnWhenImagesPresent(ctx, cfg, *stacks, out);
  checkExternal(cfg, *stacks, probes, out);
  checkSwarm(ctx, cfg, out);
  return out;
}

// Checks that only the owner can reach the configuration file. A missing file is Ok, since there
// is nothing to protect yet; any other stat error fails, because the permissions are then unknown.
// stat follows symbolic links, so the mode judged is that of the target.
CheckResult ConfigFileCheck(const std::string& path) {
  const std::string id = "config.file";
  const std::string name = "arquivo de configuracao";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return line(id, name, CheckLevel::Ok, path + " ainda nao existe (sera criado com permissoes 0600)");
    return line(id, name, CheckLevel::Fail, ErrnoError(errno, "stat", path).message());
  }
  // 07777 drops the file type and keeps the permission bits, with setuid, setgid and sticky. Mode
  // 0640 masked with 077 leaves 040, so it fails; 0600 and 0400 leave 0 and pass.
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) != 0) {
    return line(id, name, CheckLevel::Fail,
                fmt::format("{} tem permissoes {:04o}: grupo ou outros usuarios tem acesso as senhas; use chmod 600 {}",
                            path, mode, path));
  }
  return line(id, name, CheckLevel::Ok, fmt::format("{} com permissoes {:04o}", path, mode));
}

// Warnings do not count, and an empty list has no failures.
bool AnyFailed(const CheckResults& results) {
  return std::any_of(results.begin(), results.end(), [](const CheckResult& r) { return r.level == CheckLevel::Fail; });
}

// One indented line for each failure, in the order of the checks; the string is empty when nothing
// failed.
std::string FailureList(const CheckResults& results) {
  std::string out;
  for (const auto& r : results) {
    if (r.level == CheckLevel::Fail) out += fmt::format("  - {}: {}\n", r.name, r.reason);
  }
  return out;
}

// Builds the table in two passes, because the column widths must be known before the first row is
// written. The headings set the smallest widths.
std::string CheckTable(const CheckResults& results, bool colour) {
  size_t name_w = std::string_view("VERIFICACAO").size();
  size_t level_w = std::string_view("ESTADO").size();
  for (const auto& r : results) {
    name_w = std::max(name_w, width(r.name));
    level_w = std::max(level_w, CheckLevelWord(r.level).size());
  }
  // w must not be less than the width of s: the subtraction is unsigned and would ask for an
  // enormous string. The first pass makes sure of it by taking the maximum over the same texts.
  // "disco" in a column of 11 gets 6 spaces.
  auto pad = [](std::string_view s, size_t w) { return std::string(s) + std::string(w - width(s), ' '); };
  std::string out = pad("VERIFICACAO", name_w) + "  " + pad("ESTADO", level_w) + "  MOTIVO\n";
  for (const auto& r : results) {
    std::string level = pad(CheckLevelWord(r.level), level_w);
    if (colour) {
      const base::Style style = r.level == CheckLevel::Ok     ? base::Style::Success
                                : r.level == CheckLevel::Warn ? base::Style::Warning
                                                              : base::Style::Failure;
      std::string word(CheckLevelWord(r.level));
      // The padding is worked out from the bare word. The colour codes add characters that take no
      // room on the screen, and counting them would shift the last column.
      level = base::Terminal::Styled(style, word) + std::string(level_w - word.size(), ' ');
    }
    out += pad(r.name, name_w) + "  " + level + "  " + r.reason + "\n";
  }
  return out;
}

// Gives the results as an indented JSON document for other programs. The ordered type keeps the
// keys in the order they are added here, where the plain one would sort them by name.
std::string CheckJSON(const CheckResults& results, const std::vector<std::string>& stacks) {
  nlohmann::ordered_json doc;
  size_t failures = 0;
  size_t warnings = 0;
  auto checks = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    if (r.level == CheckLevel::Fail) ++failures;
    if (r.level == CheckLevel::Warn) ++warnings;
    // Programs match on the English identifiers; the texts beside them are
    // the table's own.
    checks.push_back({{"id", r.id},
                      {"level", std::string(CheckLevelID(r.level))},
                      {"name", r.name},
                      {"level_text", std::string(CheckLevelWord(r.level))},
                      {"reason", r.reason}});
  }
  // Warnings leave ok true. One failure and two warnings give ok false, failures 1 and warnings 2,
  // in agreement with AnyFailed.
  doc["ok"] = failures == 0;
  doc["failures"] = failures;
  doc["warnings"] = warnings;
  doc["stacks"] = stacks;
  doc["checks"] = std::move(checks);
  // Invalid UTF-8 from a peer's message is replaced rather than thrown on.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qor::platform
