// The platform's timings on the engine suite's own engine, each against a
// reference measured in the same run, for bench/engine:
//   install  `qorctl install full --yes` until every container is healthy,
//            against `docker compose up -d --wait` of the same generated
//            files, stack after stack in the same order; fresh volumes each;
//   status   `qorctl status` against one `docker ps` filtered on the
//            Compose project label every container of the platform carries;
//   upgrade  requests to the API through the balancer, one after the other,
//            while `qorctl upgrade` moves to a good tag: how many fail, and
//            for how long.
// The engine, its registry and the stand-in images are the suite's
// (tests/engine/engine.sh). qorctl runs only inside the test sandbox's
// private mount namespace (tests/fakes/sandbox.hpp): the machine's own
// /opt/qor, /etc/zolt and /etc/systemd/system are never touched.
//
//   engine_bench [RUNS]   RUNS reference runs (default 1), with one qorctl
//                         install before each and one after the last

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "fakes/sandbox.hpp"

namespace qor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrepared = "/etc/qor-prepared/qor.yml";
constexpr const char* kDockerBin = "/usr/bin/docker";
constexpr const char* kTimeBin = "/usr/bin/time";
constexpr auto kLong = std::chrono::milliseconds(15min);
// The platform's stacks in the order the full install brings them up.
const std::vector<std::string> kStacks = {"manager", "worker", "alert-report"};

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

base::ProcessOutput run(std::vector<std::string> argv, std::chrono::milliseconds limit = 10min) {
  base::Command c = base::Command::Collect(std::move(argv));
  c.timeout = limit;
  return base::RealProcessRunner().Run(c);
}

// A step that failed: thrown to main, so that the engine stops on the way.
struct BenchFailure {
  std::string what;
};

[[noreturn]] void die(const std::string& what) { throw BenchFailure{what}; }

struct Bench {
  Sandbox sb;
  std::string state;
  std::string port;
  std::string registry;
  std::string next = "engine-next";
  std::string script = std::string(QOR_SOURCE_DIR) + "/tests/engine/engine.sh";
  bool started = false;

  ~Bench() {
    if (started) (void)run({script, "stop", state}, 5min);
  }

  std::map<std::string, std::string> env() const {
    return {{"DOCKER_HOST", "unix://" + state + "/docker.sock"}, {"DOCKER_CONFIG", state + "/docker-config"}};
  }

  base::ProcessOutput docker(std::vector<std::string> args) {
    std::vector<std::string> argv = {kDockerBin, "-H", "unix://" + state + "/docker.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // `argv` inside the sandbox, with the engine's environment.
  RunResult inside(const std::vector<std::string>& argv) {
    auto line = sb.CommandLine({}, env());
    line.pop_back();  // qorctl itself: `argv` names what runs
    line.insert(line.end(), argv.begin(), argv.end());
    return sb.RunArgv(line, "", kLong);
  }

  // `argv` inside the sandbox under GNU time: seconds, and the peak
  // resident memory (KiB) of the largest process it waited for.
  // `tolerated`: a failure whose message ends with it counts as done.
  std::pair<double, long> timed(const std::vector<std::string>& argv, const std::string& what,
                                const std::string& tolerated = "") {
    const std::string mem = sb.dir() + "/peak";
    std::vector<std::string> line = {kTimeBin, "-f", "%M", "-o", mem};
    line.insert(line.end(), argv.begin(), argv.end());
    const auto t0 = Clock::now();
    auto r = inside(line);
    const double s = secondsSince(t0);
    const std::string said = base::TrimSpace(r.out + r.err);
    if (r.exit_code != 0 && (tolerated.empty() || !said.ends_with(tolerated))) die(what + " falhou:\n" + said);
    // The last line: before it GNU time notes a status other than 0.
    const auto lines = base::SplitLines(base::TrimSpace(base::ReadFile(mem).value_or("0")));
    return {s, lines.empty() ? 0 : std::atol(lines.back().c_str())};
  }

  // Every container runs (healthy where it has a check) or, run once, ended with 0.
  bool allUp() {
    auto r = docker({"ps", "-a", "--format", "{{.State}}|{{.Status}}"});
    if (!r.ok() || base::TrimSpace(r.out).empty()) return false;
    for (const auto& line : base::SplitLines(base::TrimSpace(r.out))) {
      const bool running = line.starts_with("running|") && line.find("health: starting") == std::string::npos &&
                           line.find("unhealthy") == std::string::npos;
      const bool done = line.starts_with("exited|Exited (0)");
      if (!running && !done) return false;
    }
    return true;
  }

  void waitAllUp(const std::string& what) {
    const auto t0 = Clock::now();
    while (!allUp()) {
      if (secondsSince(t0) > 300) die(what + ": containers not up after 300 s");
      std::this_thread::sleep_for(100ms);
    }
  }

  // No container, volume or network of the platform.
  void freshVolumes() {
    auto ids = base::TrimSpace(docker({"ps", "-aq"}).out);
    if (!ids.empty()) {
      std::vector<std::string> rm = {"rm", "-f", "-v"};
      for (const auto& id : base::SplitLines(ids)) rm.push_back(id);
      docker(rm);
    }
    docker({"volume", "prune", "-f"});
    docker({"network", "prune", "-f"});
  }

  void setUp() {
    if (!SandboxAvailable()) die("sandbox indisponivel: " + SandboxUnavailable());
    state = sb.dir() + "/engine";
    auto p = run(
        {"python3", "-c", "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"});
    port = base::TrimSpace(p.out);
    auto st = run({script, "start", state, sb.dir() + "/opt/upper", port}, 5min);
    if (!st.ok()) die("engine: " + st.err);
    started = true;
    base::MkdirAll(state + "/docker-config/cli-plugins", 0755);
    if (::symlink(QOR_COMPOSE_V2, (state + "/docker-config/cli-plugins/docker-compose").c_str()) != 0) {
      die("compose plugin link");
    }
    // The engine's own client, unrecorded, so that neither side pays for a
    // stand-in; no systemd in the sandbox.
    if (::symlink(kDockerBin, (sb.bin_dir() + "/docker").c_str()) != 0) die("docker link");
    (void)base::WriteFile(sb.bin_dir() + "/systemctl", "#!/bin/bash\n[ \"$1\" = is-active ] && exit 3; exit 0\n", 0755);

    auto cfg = config::NewDefault();
    cfg.Tenant.Slug = "acme";
    cfg.Manager.HTTPPort = 18080;
    cfg.Manager.HTTPSPort = 18443;
    cfg.Manager.BalancerURL = "https://172.17.0.1:18443";
    registry = "127.0.0.1:" + port;
    cfg.Platform.Registry = registry;
    sb.WriteHostFile(kPrepared, config::Marshal(cfg).value(), 0600);
    auto images = run({script, "images", state, registry, cfg.Platform.ImageTag, next, "engine-broken"}, 60min);
    if (!images.ok()) die("stand-in images: " + images.err);
  }

  // A fresh host: no installation, no container, no volume.
  std::pair<double, long> installOnce() {
    freshVolumes();
    for (const char* dir : {"/opt/qor", "/etc/zolt", "/etc/systemd/system"}) base::RemoveAll(sb.HostPath(dir));
    const auto t0 = Clock::now();
    auto [s, peak] =
        timed({QORCTL_BIN, "--config", kPrepared, "install", "full", "--yes", "--skip-checks"}, "qorctl install");
    waitAllUp("install");
    return {std::max(s, secondsSince(t0)), peak};
  }

  // The files the last install generated, on fresh volumes.
  std::pair<double, long> composeOnce() {
    freshVolumes();
    const auto t0 = Clock::now();
    long peak = 0;
    for (const auto& s : kStacks) {
      // Compose's --wait counts a one-shot job that ended with 0 (the
      // bucket's set-up) as a failure, once every other container is up.
      auto [secs, p] = timed({"docker", "compose", "-f", "/opt/qor/etc/docker-compose-" + s + ".yml", "-p", "qor-" + s,
                              "up", "-d", "--wait"},
                             "compose up " + s, "-init exited (0)");
      (void)secs;
      peak = std::max(peak, p);
    }
    waitAllUp("compose up");
    return {secondsSince(t0), peak};
  }

  // N runs of each, interleaved halves, in one sandboxed shell: ms per run.
  std::pair<double, double> statusTimes(int n) {
    const std::string loop =
        "set -e; n=$1; shift; ms() { date +%s%N; }\n"
        "q=0; d=0\n"
        "for half in 1 2; do\n"
        "  t=$(ms); for ((i = 0; i < n / 2; i++)); do \"$1\" status >/dev/null; done; q=$((q + $(ms) - t))\n"
        "  t=$(ms); for ((i = 0; i < n / 2; i++)); do docker ps -a --filter label=com.docker.compose.project "
        "--format '{{.Names}} {{.State}} {{.Status}}' >/dev/null; done; d=$((d + $(ms) - t))\n"
        "done\n"
        "echo \"$q $d\"\n";
    auto r = inside({"bash", "-c", loop, "status-bench", std::to_string(n), QORCTL_BIN});
    if (r.exit_code != 0) die("status: " + r.out + r.err);
    long long q = 0, d = 0;
    if (std::sscanf(r.out.c_str(), "%lld %lld", &q, &d) != 2) die("status: " + r.out);
    const int runs = (n / 2) * 2;
    return {q / 1e6 / runs, d / 1e6 / runs};
  }
};

struct Probe {
  double at;  // seconds since the upgrade started
  bool ok;
};

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  Bench b;
  b.setUp();

  std::vector<double> ours, theirs;
  long oursPeak = 0, theirsPeak = 0;
  for (int i = 0; i < runs; ++i) {
    auto [q, qp] = b.installOnce();
    auto [c, cp] = b.composeOnce();
    ours.push_back(q);
    theirs.push_back(c);
    oursPeak = std::max(oursPeak, qp);
    theirsPeak = std::max(theirsPeak, cp);
    std::printf("run %d: qorctl install %.1f s, compose up --wait %.1f s\n", i + 1, q, c);
    std::fflush(stdout);
  }
  // The platform the last measures run on is installed by qorctl (tenant and all).
  auto [q, qp] = b.installOnce();
  ours.push_back(q);
  oursPeak = std::max(oursPeak, qp);
  auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  std::string each;
  for (double s : ours) each += fmt::format(" {:.1f}", s);
  std::printf("install full to healthy: qorctl %.1f s (runs:%s), compose up -d --wait %.1f s; ratio %.2f\n", mean(ours),
              each.c_str(), mean(theirs), mean(ours) / mean(theirs));
  std::printf("                         peak memory: qorctl %ld KiB, compose %ld KiB\n", oursPeak, theirsPeak);
  std::fflush(stdout);

  auto [qs, ds] = b.statusTimes(20);
  auto [qsT, qsPeak] = b.timed({QORCTL_BIN, "status"}, "qorctl status");
  auto [dsT, dsPeak] = b.timed({"docker", "ps", "-a", "--filter", "label=com.docker.compose.project"}, "docker ps");
  (void)qsT;
  (void)dsT;
  std::printf(
      "status: qorctl %.1f ms/run, docker ps %.1f ms/run; ratio %.2f; peak memory qorctl %ld KiB, docker %ld KiB\n", qs,
      ds, qs / ds, qsPeak, dsPeak);
  std::fflush(stdout);

  // Requests through the balancer while the upgrade runs, one at a time,
  // until it ends (at most 30 minutes' worth).
  std::atomic<bool> stop{false};
  std::vector<Probe> probes;
  const auto t0 = Clock::now();
  std::thread loop([&] {
    while (!stop.load() && probes.size() < 200000) {
      auto r = run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                    "https://127.0.0.1:18443/api/health"},
                   5s);
      probes.push_back({secondsSince(t0), r.ok() && base::TrimSpace(r.out) == "200"});
      std::this_thread::sleep_for(20ms);
    }
  });
  auto up = b.inside({QORCTL_BIN, "upgrade", "--version", b.next});
  const double upgradeSecs = secondsSince(t0);
  std::this_thread::sleep_for(1s);
  stop = true;
  loop.join();
  if (up.exit_code != 0) die("upgrade: " + up.out + up.err);

  int failed = 0;
  double first = -1, last = -1, longest = 0, runStart = -1;
  for (const auto& p : probes) {
    if (p.ok) {
      if (runStart >= 0) longest = std::max(longest, p.at - runStart);
      runStart = -1;
      continue;
    }
    ++failed;
    if (first < 0) first = p.at;
    last = p.at;
    if (runStart < 0) runStart = p.at;
  }
  if (runStart >= 0) longest = std::max(longest, probes.back().at - runStart);
  std::printf("upgrade to a good tag: %.1f s; %zu requests through the balancer, %d failed", upgradeSecs, probes.size(),
              failed);
  if (failed > 0) {
    std::printf(" (first at %.1f s, last at %.1f s: %.1f s; longest run of failures %.1f s)", first, last, last - first,
                longest);
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace qor::testing

int main(int argc, char** argv) {
  try {
    return qor::testing::Main(argc, argv);
  } catch (const qor::testing::BenchFailure& f) {
    std::fprintf(stderr, "engine_bench: %s\n", f.what.c_str());
    return 1;
  }
}
