#include "support/collector.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "backup/archive.hpp"
#include "backup/copy.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "service/registry.hpp"

namespace qor::support {

using base::JoinPath;

namespace {

struct Probe {
  const char* file;
  std::vector<std::string> argv;
};

const std::vector<Probe>& systemProbes() {
  static const std::vector<Probe> probes = {
      {"uname.txt", {"uname", "-a"}},       {"hostname.txt", {"hostname"}},
      {"df.txt", {"df", "-h"}},             {"free.txt", {"free", "-h"}},
      {"uptime.txt", {"uptime"}},           {"os-release.txt", {"cat", "/etc/os-release"}},
  };
  return probes;
}

const std::vector<Probe>& dockerProbes() {
  static const std::vector<Probe> probes = {
      {"docker-version.txt", {"docker", "version"}},
      {"docker-info.txt", {"docker", "info"}},
      {"docker-ps.txt", {"docker", "ps", "-a", "--format", "table {{.Names}}\t{{.Status}}\t{{.Ports}}"}},
      {"docker-images.txt", {"docker", "images", "--format", "table {{.Repository}}\t{{.Tag}}\t{{.Size}}"}},
  };
  return probes;
}

// A daemon that does not answer must not hang the bundle: each docker call
// gets this long, and its file says why it is missing.
base::Command withTimeout(base::Command c) {
  c.timeout = std::chrono::seconds(30);
  return c;
}

// The containers of the three platform stacks, in this order.
constexpr const char* kContainers[] = {"manager-db",         "manager-redis",      "manager-minio",
                                       "manager-balancer",   "manager-frontend",   "manager-task",
                                       "manager-api",        "worker-agent-db",    "worker-agent-redis",
                                       "worker-agent",       "alert-report-redis", "alert-report"};

void writeQuietly(const std::string& path, std::string_view content) {
  if (auto s = base::WriteFile(path, content, 0644); !s) {
    log::Debug("erro gravando arquivo de suporte", {{"path", path}, {"error", s.error()}});
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool sensitive(std::string_view line) {
  std::string l = lower(line);
  auto has = [&](const char* w) { return l.find(w) != std::string::npos; };
  return has("password") || has("secret") || (has("key") && !has("access_key"));
}

}  // namespace

std::string sanitizeConfig(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    if (sensitive(line) && colon != std::string_view::npos) {
      out.append(line.substr(0, colon));
      out.append(": \"***REDACTED***\"");
    } else {
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

Collector::Collector(const config::Config& c, config::Paths p, base::ProcessRunner* r)
    : cfg(c), paths(std::move(p)), runner_(r) {}

Collector NewCollector(const config::Config& cfg) { return Collector(cfg, config::DefaultPaths()); }

base::ProcessRunner& Collector::runner() const { return runner_ != nullptr ? *runner_ : base::DefaultRunner(); }

Result<std::string> Collector::Collect() {
  std::string baseName = "qor-support-" + base::LocalStamp(base::DefaultClock().Now());
  auto work = backup::makeFreshDir(paths.Tmp, baseName + ".");
  if (!work) return Fail(work.error());
  backup::RemoveOnExit cleanup(*work);

  collectSystemInfo(*work);
  collectDockerInfo(*work);
  collectContainerLogs(*work);
  collectConfig(*work);

  std::string archive = JoinPath(paths.Tmp, baseName + ".tar.gz");
  if (auto s = createSupportArchive(archive, *work, baseName); !s) return Fail(s.error());
  return archive;
}

void Collector::collectSystemInfo(const std::string& workDir) {
  for (const auto& p : systemProbes()) {
    auto out = runner().Run(base::Command::Combined(p.argv));
    std::string content = out.ok() ? out.out : fmt::format("erro: {}\n{}", out.error->message(), out.out);
    writeQuietly(JoinPath(workDir, p.file), content);
  }
}

void Collector::collectDockerInfo(const std::string& workDir) {
  for (const auto& p : dockerProbes()) {
    auto out = runner().Run(withTimeout(base::Command::Combined(p.argv)));
    std::string content = out.ok() ? out.out : fmt::format("erro: {}\n{}", out.error->message(), out.out);
    writeQuietly(JoinPath(workDir, p.file), content);
  }
}

void Collector::collectContainerLogs(const std::string& workDir) {
  std::string logs = JoinPath(workDir, "logs");
  (void)base::MkdirAll(logs, 0755);
  for (const char* c : kContainers) {
    auto out = runner().Run(withTimeout(base::Command::Combined({"docker", "logs", "--tail", "500", c})));
    if (!out.ok()) continue;  // typically: no such container on this host
    writeQuietly(JoinPath(logs, std::string(c) + ".log"), out.out);
  }
}

void Collector::collectConfig(const std::string& workDir) {
  auto text = base::ReadFile(JoinPath(paths.Config, "qor.yml"));
  if (!text) return;
  writeQuietly(JoinPath(workDir, "qor-config-sanitized.yml"), sanitizeConfig(*text));
  for (const auto& stack : service::AllStacks()) {
    auto out = runner().Run(base::Command::Combined({"systemctl", "status", stack.UnitName + ".service"}));
    // An inactive unit exits non-zero and still says what matters.
    writeQuietly(JoinPath(workDir, stack.UnitName + "-systemd.txt"), out.out);
  }
}

Status Collector::createSupportArchive(const std::string& archivePath, const std::string& workDir,
                                       const std::string& baseName) {
  return backup::createTarGz(archivePath, workDir, baseName, 0666 & ~base::CurrentUmask());
}

}  // namespace qor::support
