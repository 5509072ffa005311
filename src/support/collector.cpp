#include "support/collector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "backup/archive.hpp"
#include "backup/copy.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/stacks.hpp"
#include "base/strings.hpp"
#include "config/reader.hpp"

namespace qor::support {

using base::JoinPath;

namespace {

struct Probe {
  const char* file;
  std::vector<std::string> argv;
};

const std::vector<Probe>& systemProbes() {
  static const std::vector<Probe> probes = {
      {"uname.txt", {"uname", "-a"}}, {"hostname.txt", {"hostname"}}, {"df.txt", {"df", "-h"}},
      {"free.txt", {"free", "-h"}},   {"uptime.txt", {"uptime"}},     {"os-release.txt", {"cat", "/etc/os-release"}},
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

// The first line of a command's standard output, trimmed; empty on failure.
std::string firstLine(const base::ProcessOutput& out) {
  if (!out.ok()) return "";
  auto lines = base::SplitLines(out.out);
  return lines.empty() ? "" : std::string(base::TrimSpace(lines.front()));
}

// Why a command failed, with the first line it wrote on standard error.
std::string why(const base::ProcessOutput& out) {
  if (out.ok()) return "sem resposta";
  std::string text = out.error ? out.error->message() : fmt::format("exit status {}", out.exit_code);
  std::string err(base::TrimSpace(out.err));
  if (!err.empty()) return text + ": " + base::SplitLines(err).front();
  // Both streams in one: what went wrong is said last.
  const auto lines = base::SplitLines(std::string(base::TrimSpace(out.out)));
  if (!lines.empty()) text += ": " + std::string(base::TrimSpace(lines.back()));
  return text;
}

// A call as the analysis names it: the program and its words up to the
// first option ("docker compose version", "docker logs").
std::string callName(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (a.starts_with("-") || out.size() > 40) break;
    out += (out.empty() ? "" : " ") + a;
  }
  return out;
}

// The containers of the platform stacks (those of the full install), in
// the operator's order of the stacks.
std::vector<std::string> platformContainers() {
  std::vector<std::string> out;
  for (const auto* e : base::Stacks().OperatorOrder()) {
    if (!e->PartOfFull) continue;
    for (std::string_view c : e->Containers) out.emplace_back(c);
  }
  return out;
}

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// A percent-encoded text decoded; invalid escapes stay as they are.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string replaceAll(std::string text, const std::string& needle, std::string_view with) {
  if (needle.empty()) return text;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size())) {
    text.replace(at, needle.size(), with);
  }
  return text;
}

}  // namespace

std::vector<std::string> SecretTexts(const config::Config& cfg) {
  const std::vector<std::string> raw = config::Secrets(cfg);
  std::set<std::string> forms;
  auto add = [&](std::string s) {
    if (!base::TrimSpace(s).empty()) forms.insert(std::move(s));
  };
  for (const auto& s : raw) {
    if (s.empty()) continue;
    add(s);
    add(percentDecoded(s));
    // As the writer puts it: escaped inside double quotes, or folded over lines.
    std::string scalar = config::FormatScalar(s);
    if (scalar.size() >= 2 && scalar.front() == '"' && scalar.back() == '"') {
      add(scalar.substr(1, scalar.size() - 2));
    }
    if (s.find('\'') != std::string::npos) add(replaceAll(s, "'", "''"));
    // Inside a JSON or C string, as services log them.
    std::string escaped;
    for (char ch : s) {
      switch (ch) {
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += ch;
      }
    }
    add(escaped);
    if (s.find('\n') != std::string::npos) {
      for (const auto& line : base::SplitLines(s)) add(std::string(base::TrimSpace(line)));
    }
  }
  std::vector<std::string> out(forms.begin(), forms.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  return config::MaskURLCredentials(config::ReplaceSecrets(text, secrets));
}

std::string sanitizeConfig(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Indentation of the sensitive key whose value may go on below it.
  std::optional<size_t> within;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    const size_t indent = indentOf(line);
    const bool blank = indent == line.size() || (line.size() == indent + 1 && line.back() == '\r');
    if (within && (blank || indent > *within)) {
      if (!blank) {
        out.append(line.substr(0, indent));
        out.append(config::kMaskedSecret);
      } else {
        out.append(line);
      }
    } else if (config::IsSecretName(line) && colon != std::string_view::npos) {
      // Quoted: a plain scalar cannot begin with '*'.
      out.append(line.substr(0, colon));
      out.append(fmt::format(": \"{}\"", config::kMaskedSecret));
      within = indent;
    } else {
      within.reset();
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

Collector::Collector(const config::Config& c, config::Paths p, base::ProcessRunner& runner, base::Clock& clock,
                     log::Logger& logger, BundleFacts facts)
    : cfg(c), paths(std::move(p)), runner_(runner), clock_(clock), logger_(logger), facts_(std::move(facts)) {}

// Everything in the bundle is for root's eyes until it is handed over.
bool Collector::writeQuietly(const std::string& path, std::string_view content) {
  if (auto s = base::WriteFile(path, content, 0600); !s) {
    logger_.Debug("erro gravando arquivo de suporte", {{"path", path}, {"error", s.error()}});
    return false;
  }
  return true;
}

Result<std::string> Collector::Collect() {
  std::string baseName = "qor-support-" + base::LocalStamp(clock_.Now());
  auto work = backup::makeFreshDir(paths.Tmp, baseName + ".");
  if (!work) return Fail(work.error());
  backup::RemoveOnExit cleanup(*work);
  if (::chmod(work->c_str(), 0700) != 0) return Fail(ErrnoError(errno, "chmod", *work));

  collectSystemInfo(*work);
  probeEngine();
  collectDockerInfo(*work);
  collectContainerLogs(*work);
  collectConfig(*work);
  const auto secretList = secrets();
  writeAnalysis(*work, secretList);
  redactAll(*work, secretList);

  std::string archive = JoinPath(paths.Tmp, baseName + ".tar.gz");
  if (auto s = createSupportArchive(archive, *work, baseName); !s) return Fail(s.error());
  return archive;
}

void Collector::collectSystemInfo(const std::string& workDir) {
  for (const auto& p : systemProbes()) {
    auto out = runner_.Run(base::Command::Combined(p.argv));
    std::string content = out.ok() ? out.out : fmt::format("erro: {}\n{}", out.error->message(), out.out);
    writeQuietly(JoinPath(workDir, p.file), content);
  }
}

base::ProcessOutput Collector::engineCall(base::Command command) {
  const std::string name = callName(command.argv);
  auto out = runner_.Run(withTimeout(std::move(command)));
  if (!out.ok()) failed_calls_.push_back(name + ": " + why(out));
  return out;
}

void Collector::probeEngine() {
  auto out = engineCall(base::Command::Collect({"docker", "info", "--format", "{{.DockerRootDir}}"}));
  if (!out.ok()) {
    engine_error_ = why(out);
    logger_.Warn("o daemon do Docker nao respondeu; o pacote de suporte sai sem o que depende dele",
                 {{"error", engine_error_}});
    return;
  }
  docker_root_ = firstLine(out);
}

void Collector::collectDockerInfo(const std::string& workDir) {
  for (const auto& p : dockerProbes()) {
    auto out = engineCall(base::Command::Combined(p.argv));
    std::string content = out.ok() ? out.out : fmt::format("erro: {}\n{}", out.error->message(), out.out);
    writeQuietly(JoinPath(workDir, p.file), content);
  }
}

void Collector::collectContainerLogs(const std::string& workDir) {
  std::string logs = JoinPath(workDir, "logs");
  (void)base::MkdirAll(logs, 0700);
  // Without a daemon no log can be read: one line in the analysis says so
  // instead of one failed call per container.
  if (!engine_error_.empty()) return;
  for (const auto& c : platformContainers()) {
    auto out = runner_.Run(withTimeout(base::Command::Combined({"docker", "logs", "--tail", "500", c})));
    if (!out.ok()) continue;  // typically: no such container on this host
    writeQuietly(JoinPath(logs, c + ".log"), out.out);
  }
}

void Collector::collectConfig(const std::string& workDir) {
  auto text = base::ReadFile(JoinPath(paths.Config, "qor.yml"));
  if (!text) return;
  writeQuietly(JoinPath(workDir, "qor-config-sanitized.yml"), sanitizeConfig(*text));
  for (const auto& stack : base::Stacks().All()) {
    auto out = runner_.Run(base::Command::Combined({"systemctl", "status", stack.UnitName() + ".service"}));
    // An inactive unit exits non-zero and still says what matters.
    writeQuietly(JoinPath(workDir, stack.UnitName() + "-systemd.txt"), out.out);
  }
}

std::vector<std::string> Collector::secrets() const {
  auto list = SecretTexts(cfg);
  // The file on disk may hold values the record in memory does not.
  if (auto text = base::ReadFile(JoinPath(paths.Config, "qor.yml"))) {
    if (auto onDisk = config::ParseYAML(*text)) {
      for (auto& s : SecretTexts(*onDisk)) list.push_back(std::move(s));
      std::stable_sort(list.begin(), list.end(),
                       [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
  }
  return list;
}

Analysis Collector::analyse(const std::string& workDir, const std::vector<std::string>& secretList) {
  auto clean = [&](std::string_view text) { return Redact(text, secretList); };
  Analysis a;
  a.generated_at = base::LocalStamp(clock_.Now());
  a.qorctl_version = facts_.qorctl_version;
  a.image_tag = cfg.Platform.ImageTag;

  auto run = [&](std::vector<std::string> argv) { return runner_.Run(withTimeout(base::Command::Collect(argv))); };
  auto engine = [&](std::vector<std::string> argv) { return engineCall(base::Command::Collect(std::move(argv))); };
  auto docker = engine({"docker", "version", "--format", "{{.Server.Version}}"});
  a.docker_version = firstLine(docker);
  if (a.docker_version.empty()) a.gaps.push_back("versao do Docker: " + clean(why(docker)));
  auto compose = engine({"docker", "compose", "version", "--short"});
  a.compose_version = firstLine(compose);
  if (a.compose_version.empty()) a.gaps.push_back("versao do Docker Compose: " + clean(why(compose)));

  // The containers of the platform's Compose projects, whatever their state.
  std::set<std::string> projects;
  for (const auto& st : base::Stacks().All()) projects.insert(st.UnitName());
  auto ps = engine({"docker", "ps", "-a", "--format", "{{.Names}}\t{{.Label \"com.docker.compose.project\"}}"});
  std::vector<std::string> names;
  if (ps.ok()) {
    for (const auto& line : base::SplitLines(ps.out)) {
      auto parts = base::Split(line, '\t');
      if (parts.size() == 2 && !parts[0].empty() && projects.count(parts[1]) > 0) names.push_back(parts[0]);
    }
  } else {
    a.gaps.push_back("containers: " + clean(why(ps)));
  }
  if (!names.empty()) {
    std::vector<std::string> argv = {"docker", "inspect", "--format", kInspectFormat};
    argv.insert(argv.end(), names.begin(), names.end());
    auto inspect = engine(argv);
    // A container removed between the two calls fails the command; the
    // others are still described.
    a.containers = ParseInspect(inspect.out);
    if (!inspect.ok() && a.containers.empty()) a.gaps.push_back("estado dos containers: " + clean(why(inspect)));
  }

  std::string dockerRoot = docker_root_;
  if (dockerRoot.empty() || dockerRoot.front() != '/') dockerRoot = "/var/lib/docker";
  std::vector<std::string> dirs = {paths.Base};
  if (dockerRoot != paths.Base) dirs.push_back(dockerRoot);
  std::vector<std::string> dfArgv = {"df", "-P", "-B1", "--"};
  dfArgv.insert(dfArgv.end(), dirs.begin(), dirs.end());
  // df names each path that it cannot measure and still measures the others.
  auto df = run(dfArgv);
  a.space = ParseDf(df.out, dirs);
  if (a.space.size() < dirs.size()) a.gaps.push_back("espaco em disco: " + clean(why(df)));
  auto mem = run({"free", "-b"});
  a.memory = ParseFree(mem.out);
  if (!a.memory) a.gaps.push_back("memoria: " + clean(why(mem)));

  if (!engine_error_.empty()) {
    a.engine_error = clean(engine_error_);
    a.gaps.push_back("logs dos containers: nao coletados, o daemon do Docker nao respondeu");
  }
  for (const auto& g : facts_.gaps) a.gaps.push_back(clean(g));

  for (auto c : facts_.checks) {
    c.name = clean(c.name);
    c.reason = clean(c.reason);
    a.checks.push_back(std::move(c));
  }

  for (const auto& c : platformContainers()) {
    auto text = base::ReadFile(JoinPath(workDir, "logs/" + c + ".log"));
    if (!text) continue;
    LogErrors le{c, {}};
    for (auto& line : ErrorLines(*text, kErrorLinesPerContainer)) le.lines.push_back(clean(line));
    a.log_errors.push_back(std::move(le));
  }
  for (const auto& f : failed_calls_) a.failed_calls.push_back(clean(f));
  return a;
}

void Collector::writeAnalysis(const std::string& workDir, const std::vector<std::string>& secretList) {
  const Analysis a = analyse(workDir, secretList);
  writeQuietly(JoinPath(workDir, kAnalysisText), AnalysisText(a));
  writeQuietly(JoinPath(workDir, kAnalysisJSON), AnalysisJSON(a));
}

void Collector::redactAll(const std::string& workDir, const std::vector<std::string>& secretList) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(workDir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = it->path().string();
    auto text = base::ReadFile(path);
    if (!text) {
      // What cannot be checked does not leave the host.
      (void)base::RemoveAll(path);
      continue;
    }
    std::string clean = Redact(*text, secretList);
    // A file whose redacted text could not be written keeps its secrets: it
    // does not leave the host either.
    if (clean != *text && !writeQuietly(path, clean)) (void)base::RemoveAll(path);
  }
}

Status Collector::createSupportArchive(const std::string& archivePath, const std::string& workDir,
                                       const std::string& baseName) {
  // Logs and the host's details are not for every local user.
  return backup::createTarGz(archivePath, workDir, baseName, 0600);
}

}  // namespace qor::support
