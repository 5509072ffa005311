/*
 * Builds argument lists for the `docker` program, hands them to the process runner and turns what
 * comes back into status records or wrapped errors. Compose operations share one argument builder
 * and differ in where the child's streams go: thrown away, collected for parsing, or attached to
 * the terminal. Calls to the engine itself build their own commands and pass no Compose file. The
 * parsers are free functions that take text only, and each depends on the column order of the
 * format string its caller passes. The client keeps no result between calls, so its operations
 * need no order among themselves.
 */
#include "docker/client.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace qor::docker {

namespace {

// ParsePS fills its fields by position in this column order. The longer format must begin with the
// same four columns, because one field table serves both.
constexpr const char* kPSFormat = "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}";
constexpr const char* kPSAllFormat = "{{.Name}}\t{{.State}}\t{{.Health}}\t{{.Ports}}\t{{.Service}}\t{{.ExitCode}}";

// A missing key and a value that is not a string (null, a number) both give "", so such a row is
// kept with an empty field instead of failing the parse.
std::string jsonText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Older Compose releases give the published ports only as a list of
// publishers; render them as `docker ps` does.
std::string publishersText(const nlohmann::json& obj) {
  auto it = obj.find("Publishers");
  if (it == obj.end() || !it->is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    std::string proto = jsonText(p, "Protocol");
    if (proto.empty()) proto = "tcp";
    // A missing port counts as 0. A port present with another type, such as a string, makes
    // value() throw, and parseJSON then fails the whole listing.
    long long target = p.value("TargetPort", 0LL);
    long long published = p.value("PublishedPort", 0LL);
    if (published != 0) {
      parts.push_back(fmt::format("{}:{}->{}/{}", jsonText(p, "URL"), published, target, proto));
    } else {
      parts.push_back(fmt::format("{}/{}", target, proto));
    }
  }
  return base::Join(parts, ", ");
}

ServiceStatus fromJSON(const nlohmann::json& obj, bool extended) {
  ServiceStatus s;
  s.Name = jsonText(obj, "Name");
  s.State = jsonText(obj, "State");
  s.Health = jsonText(obj, "Health");
  if (extended) {
    s.Service = jsonText(obj, "Service");
    // An exit code that is absent or not an integer leaves the default 0.
    if (auto code = obj.find("ExitCode"); code != obj.end() && code->is_number_integer()) s.ExitCode = code->get<int>();
  }
  auto ports = obj.find("Ports");
  // A Ports string wins even when it is empty; the publishers are read only when Ports is absent
  // or of another type.
  s.Ports = (ports != obj.end() && ports->is_string()) ? ports->get<std::string>() : publishersText(obj);
  return s;
}

// `text` must not be empty, since its first character is read at once; ParsePS returns before this
// call when it is. One malformed line fails the whole call, and the rows read before it are
// dropped.
Result<std::vector<ServiceStatus>> parseJSON(const std::string& text, bool extended) {
  std::vector<ServiceStatus> rows;
  try {
    // An array is parsed as a whole and may span lines. Objects are parsed line by line, so each
    // must be complete on its own line.
    if (text.front() == '[') {
      auto arr = nlohmann::json::parse(text);
      for (const auto& obj : arr) {
        if (obj.is_object()) rows.push_back(fromJSON(obj, extended));
      }
      return rows;
    }
    for (const auto& line : base::SplitLines(text)) {
      std::string l = base::TrimSpace(line);
      if (l.empty()) continue;
      auto obj = nlohmann::json::parse(l);
      if (obj.is_object()) rows.push_back(fromJSON(obj, extended));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("lendo saida do docker compose ps: {}", e.what()));
  }
  return rows;
}

// A code Compose did not print as a number counts as a failure.
int exitCode(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end is checked too: "137"
  // gives 137, while "12a" would otherwise pass as 12. A number too large for int also gives -1.
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return n;
}

// The label Compose puts on every container of a project, and the format
// that lists them with what Compose's own listing gives.
constexpr const char* kProjectLabel = "com.docker.compose.project";
// ParseProjectContainers reads these seven columns by index, 0 for the names up to 6 for the
// one-off mark, so a new column belongs at the end. The project label is spelled out here as well
// as in kProjectLabel; the two must stay equal.
constexpr const char* kProjectPSFormat =
    "{{.Names}}\t{{.State}}\t{{.Status}}\t{{.Ports}}\t{{.Label \"com.docker.compose.project\"}}\t"
    "{{.Label \"com.docker.compose.service\"}}\t{{.Label \"com.docker.compose.oneoff\"}}";

// The health word inside a status text, as Compose names it.
std::string healthOf(std::string_view status) {
  // The opening parenthesis is part of the search: "(unhealthy)" does not contain "(healthy)", so
  // the order of the tests does not matter.
  if (status.find("(healthy)") != std::string_view::npos) return "healthy";
  if (status.find("(unhealthy)") != std::string_view::npos) return "unhealthy";
  if (status.find("(health: starting)") != std::string_view::npos) return "starting";
  return "";
}

// The code of "Exited (N) ...": 0 when the text holds none, -1 when it is
// not a number.
int exitCodeOf(std::string_view status) {
  constexpr std::string_view kExited = "Exited (";
  if (status.substr(0, kExited.size()) != kExited) return 0;
  status.remove_prefix(kExited.size());
  // The position counts from after the prefix, so it is also the length of the number: "Exited
  // (137) 3 seconds ago" leaves "137) 3 seconds ago", close is 3 and the result 137. Empty
  // parentheses give no number and so -1.
  auto close = status.find(')');
  if (close == std::string_view::npos) return -1;
  int n = 0;
  auto [end, ec] = std::from_chars(status.data(), status.data() + close, n);
  if (ec != std::errc() || end != status.data() + close) return -1;
  return n;
}

}  // namespace

std::vector<ProjectContainer> ParseProjectContainers(std::string_view output) {
  std::vector<ProjectContainer> out;
  for (const auto& line : base::Split(std::string(output), '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    auto f = base::Split(line, '\t');
    // Rows without a name or a project label cannot be assigned to a project and are dropped. Six
    // columns are enough: a row without the one-off column is taken as an ordinary container.
    if (f.size() < 6 || f[0].empty() || f[4].empty()) continue;
    if (f.size() > 6 && base::TrimSpace(f[6]) == "True") continue;
    ProjectContainer c;
    c.Project = f[4];
    // A container with links has more than one name; its own comes first.
    c.Status.Name = f[0].substr(0, f[0].find(','));
    c.Status.State = f[1];
    c.Status.Health = healthOf(f[2]);
    c.Status.Ports = f[3];
    c.Status.Service = f[5];
    c.Status.ExitCode = exitCodeOf(f[2]);
    out.push_back(std::move(c));
  }
  // Names compare byte by byte, so "app-10" comes before "app-2". Rows equal in project and name
  // keep the engine's order.
  std::stable_sort(out.begin(), out.end(), [](const ProjectContainer& a, const ProjectContainer& b) {
    return std::tie(a.Project, a.Status.Name) < std::tie(b.Project, b.Status.Name);
  });
  return out;
}

const Error& ErrNoBuildDirective() {
  // Built on the first call and kept for the life of the process, so the reference returned stays
  // valid.
  static const Error err("nenhum servico possui diretiva 'build:' no compose — build local impossivel sem Dockerfile");
  return err;
}

// The match is on message text and case-sensitive; one mark in one link is enough. A null pointer
// skips the loop and gives false.
bool IsPullAccessError(const Error* err) {
  static const char* const kMarks[] = {"pull access denied", "repository does not exist", "not found",
                                       "manifest unknown"};
  // Live runs keep Docker's own message deeper in the chain than the text
  // shown to the operator, so every link is looked at.
  for (const Error* e = err; e != nullptr; e = e->cause()) {
    for (const char* m : kMarks) {
      if (e->message().find(m) != std::string::npos) return true;
    }
  }
  return false;
}

bool IsPullAccessError(const Error& err) { return IsPullAccessError(&err); }

Result<std::vector<ServiceStatus>> ParsePS(std::string_view output, bool extended) {
  std::string text = base::TrimSpace(output);
  std::vector<ServiceStatus> rows;
  // No output means no containers: an empty list, not a failure.
  if (text.empty()) return rows;
  // Container names never begin with a bracket or brace, so this tells the
  // JSON shapes from the tab-separated one.
  if (text.front() == '[' || text.front() == '{') return parseJSON(text, extended);
  for (const auto& line : base::Split(text, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    ServiceStatus s;
    std::string_view rest = line;
    std::string code;
    // The order is that of the columns in the format strings. The pointers refer to this row's `s`
    // and `code`, so the table is built anew for each line.
    std::string* fields[] = {&s.Name, &s.State, &s.Health, &s.Ports, &s.Service, &code};
    const size_t count = extended ? 6 : 4;
    for (size_t i = 0; i < count; ++i) {
      std::string* field = fields[i];
      // The last field takes the rest of the line.
      size_t tab = (i + 1 == count) ? std::string_view::npos : rest.find('\t');
      *field = std::string(rest.substr(0, tab));
      // A line with too few tabs leaves the remaining fields at their defaults: "web\trunning"
      // sets Name and State, while Health and Ports stay empty.
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    // The code goes through a string first so that an empty column, which leaves ExitCode at 0,
    // differs from unreadable text, which gives -1.
    if (!code.empty()) s.ExitCode = exitCode(code);
    rows.push_back(std::move(s));
  }
  return rows;
}

Client::Client(base::ProcessRunner& runner, log::Logger& logger) : runner_(&runner), logger_(&logger) {}

// `-f` and `-p` are options of `compose` itself and must come before the subcommand. For file
// a.yml, project shop and args {"up", "-d"} the result is compose -f a.yml -p shop up -d.
std::vector<std::string> Client::composeArgv(const std::string& file, const std::string& project,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> v = {"compose", "-f", file, "-p", project};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

namespace {

base::Command withProgram(const std::string& bin, const std::vector<std::string>& argv) {
  base::Command c;
  c.argv.push_back(bin);
  c.argv.insert(c.argv.end(), argv.begin(), argv.end());
  return c;
}

// Call it only after a failed run: it dereferences o.error. The command must also have collected
// its error stream, or the message lacks Compose's own words.
Error collectedFailure(const std::string& sub, const base::ProcessOutput& o) {
  return Wrapf(*o.error, "docker compose {}: {}: ", sub, base::TrimSpace(o.err));
}

}  // namespace

// For subcommands where only success matters: standard output is dropped and the error stream kept
// for the message. `args` must begin with the subcommand, because args.front() names it in the
// error.
Status Client::runCompose(const std::string& file, const std::string& project, const std::vector<std::string>& args) {
  auto argv = composeArgv(file, project, args);
  logger().Debug("executando docker compose", {{"args", argv}});
  base::Command c = withProgram(composeBin_, argv);
  c.out = base::Sink::Discard;
  c.err = base::Sink::Collect;
  auto o = runner().Run(c);
  if (!o.ok()) return Fail(collectedFailure(args.front(), o));
  return {};
}

Status Client::runComposeLive(const std::string& file, const std::string& project,
                              const std::vector<std::string>& args) {
  auto argv = composeArgv(file, project, args);
  logger().Debug("executando docker compose (live)", {{"args", argv}});
  base::Command c = withProgram(composeBin_, argv);
  // Both streams are the operator's terminal, so Compose draws its own
  // progress display. Its message has then been seen: the error names only
  // the subcommand and the exit status.
  c.out = base::Sink::Attach;
  c.err = base::Sink::Attach;
  auto o = runner().Run(c);
  if (o.ok()) return {};
  return Fail(Wrapf(*o.error, "docker compose {}: ", args.front()));
}

// On failure only the error stream reaches the caller; output printed before the fault is lost.
Result<std::string> Client::runComposeOutput(const std::string& file, const std::string& project,
                                             const std::vector<std::string>& args) {
  auto argv = composeArgv(file, project, args);
  logger().Debug("executando docker compose", {{"args", argv}});
  base::Command c = withProgram(composeBin_, argv);
  c.out = base::Sink::Collect;
  c.err = base::Sink::Collect;
  auto o = runner().Run(c);
  if (!o.ok()) return Fail(collectedFailure(args.front(), o));
  return std::move(o.out);
}

Status Client::ComposeUp(const std::string& file, const std::string& project) {
  return runCompose(file, project, {"up", "-d", "--remove-orphans"});
}

Status Client::ComposeUpNoPull(const std::string& file, const std::string& project) {
  // With `--pull never` Compose uses only images already on the host, so a missing one makes the
  // command fail instead of being fetched.
  return runCompose(file, project, {"up", "-d", "--remove-orphans", "--pull", "never"});
}

Status Client::ComposeDown(const std::string& file, const std::string& project) {
  // Without `--volumes`, `down` leaves the project's named volumes in place.
  return runCompose(file, project, {"down"});
}

Status Client::ComposeRestart(const std::string& file, const std::string& project,
                              const std::vector<std::string>& services) {
  std::vector<std::string> args = {"restart"};
  args.insert(args.end(), services.begin(), services.end());
  return runCompose(file, project, args);
}

Status Client::ComposePull(const std::string& file, const std::string& project,
                           const std::vector<std::string>& services) {
  std::vector<std::string> args = {"pull"};
  args.insert(args.end(), services.begin(), services.end());
  return runCompose(file, project, args);
}

Status Client::ComposePullLive(const std::string& file, const std::string& project) {
  auto live = runComposeLive(file, project, {"pull"});
  if (live) return {};
  // The terminal kept Compose's display, so its words were not kept here. A
  // quiet pull with its error stream collected tells a refused image from
  // any other fault (the images pulled by the first run are not fetched
  // again). Should it succeed, the images are in place after all.
  auto quiet = runCompose(file, project, {"pull", "--quiet"});
  if (quiet) {
    // The first error would otherwise vanish, since the caller now gets success; the log is where
    // it remains.
    logger().Info("pull concluido na segunda tentativa", {{"project", project}, {"error", live.error()}});
    return {};
  }
  // Only the text of the live error is used. The second run's error becomes the cause, because
  // that one holds the collected message IsPullAccessError looks for.
  return Fail(Error(live.error().message(), quiet.error()));
}

Status Client::ComposeBuild(const std::string& file, const std::string& project) {
  // The service list itself is not used; this call only makes a file Compose cannot read fail
  // early, under its own message.
  if (auto r = runComposeOutput(file, project, {"config", "--services"}); !r) {
    return Fail(Wrapf(r.error(), "verificando servicos: "));
  }
  // The search runs on Compose's resolved output, not on the file as written, so a build key
  // brought in by a merge or `extends` is found too. The newline in the pattern fixes the
  // indentation: "\n    build:" matches four spaces exactly, not a key nested deeper.
  auto resolved = runComposeOutput(file, project, {"config"});
  if (!resolved) return Fail(Wrapf(resolved.error(), "resolvendo compose: "));
  // A build key of a service sits four spaces deep in the resolved file.
  if (resolved->find("\n    build:") == std::string::npos && resolved->find("\n  build:") == std::string::npos) {
    return Fail(ErrNoBuildDirective());
  }
  return runCompose(file, project, {"build"});
}

Result<std::vector<ServiceStatus>> Client::ComposePS(const std::string& file, const std::string& project) {
  auto out = runComposeOutput(file, project, {"ps", "--format", kPSFormat});
  if (!out) return Fail(out.error());
  return ParsePS(*out);
}

Result<std::vector<ServiceStatus>> Client::ComposePSAll(const std::string& file, const std::string& project) {
  auto out = runComposeOutput(file, project, {"ps", "--all", "--format", kPSAllFormat});
  if (!out) return Fail(out.error());
  // The flag must go with the six-column format. Without it ParsePS stops at four fields, and
  // Ports would swallow the service and the code as well.
  return ParsePS(*out, true);
}

Result<std::vector<ProjectContainer>> Client::ProjectContainers() {
  base::Command c;
  // Plain `docker ps` needs no Compose file, so projects whose file is gone are listed too. A
  // label filter without a value matches every container that has the label.
  c.argv = {composeBin_,     "ps", "--all", "--filter", std::string("label=") + kProjectLabel, "--format",
            kProjectPSFormat};
  c.out = base::Sink::Collect;
  c.err = base::Sink::Collect;
  logger().Debug("executando docker ps", {{"args", c.argv}});
  auto o = runner().Run(c);
  if (!o.ok()) return Fail(Wrapf(*o.error, "docker ps: {}: ", base::TrimSpace(o.err)));
  return ParseProjectContainers(o.out);
}

Status Client::ComposeLogs(const std::string& file, const std::string& project, bool follow, const std::string& tail,
                           const std::vector<std::string>& services, const std::string& since) {
  std::vector<std::string> args = {"logs"};
  if (follow) args.push_back("-f");
  if (!tail.empty()) {
    args.push_back("--tail");
    args.push_back(tail);
  }
  if (!since.empty()) {
    args.push_back("--since");
    args.push_back(since);
  }
  // Service names come last, after the options; none given means the logs of all services.
  args.insert(args.end(), services.begin(), services.end());
  return runComposeLive(file, project, args);
}

Result<std::vector<ContainerInfo>> Client::InspectContainers(const std::vector<std::string>& names) {
  std::vector<ContainerInfo> out;
  // `docker inspect` without a name is a usage error, so an empty request is answered without
  // running anything.
  if (names.empty()) return out;
  base::Command c;
  // `--type container` keeps an image or network of the same name from being matched instead.
  c.argv = {composeBin_, "inspect", "--type", "container", "--format", "{{.Name}}\t{{.Image}}\t{{.State.StartedAt}}"};
  c.argv.insert(c.argv.end(), names.begin(), names.end());
  c.out = base::Sink::Collect;
  c.err = base::Sink::Collect;
  auto o = runner().Run(c);
  // A name the engine does not know fails the whole call but the others are
  // still printed; only a call that printed nothing is a failure.
  if (!o.ok() && base::TrimSpace(o.out).empty()) {
    return Fail(Wrapf(*o.error, "docker inspect: {}: ", base::TrimSpace(o.err)));
  }
  for (const auto& line : base::Split(base::TrimSpace(o.out), '\n')) {
    auto fields = base::Split(line, '\t');
    if (fields.size() < 2 || fields[0].empty()) continue;
    ContainerInfo info;
    // The engine gives names as "/web-1"; the slash is removed so they compare equal to names from
    // the listings. The check above has dropped empty names, which front() needs.
    info.Name = fields[0].front() == '/' ? fields[0].substr(1) : fields[0];
    info.Image = base::TrimSpace(fields[1]);
    if (fields.size() > 2) info.StartedAt = base::TrimSpace(fields[2]);
    // The result can be shorter than `names`, so callers must match entries by Name, not by
    // position.
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::string> Client::ImageID(const std::string& ref) {
  auto o = runner().Run(base::Command::Collect({composeBin_, "image", "inspect", "--format", "{{.Id}}", ref}));
  if (!o.ok()) return Fail(Wrapf(*o.error, "docker image inspect {}: {}: ", ref, base::TrimSpace(o.err)));
  std::string id = base::TrimSpace(o.out);
  // Exactly one line is expected. Empty or multi-line output becomes an error, so callers never
  // get a blank or joined ID.
  if (id.empty() || id.find('\n') != std::string::npos)
    return Fail(Errorf("docker image inspect {}: resposta inesperada", ref));
  return id;
}

Status Client::TagImage(const std::string& id, const std::string& ref) {
  // If `ref` already names another image, the tag moves to `id`; the earlier image is not deleted
  // by this.
  auto o = runner().Run(base::Command::Quiet({composeBin_, "tag", id, ref}));
  if (!o.ok()) return Fail(Wrapf(*o.error, "docker tag {} {}: {}: ", id, ref, base::TrimSpace(o.err)));
  return {};
}

Result<std::string> Client::ContainerLogs(const std::string& name, int tail) {
  auto o = runner().Run(base::Command::Combined({composeBin_, "logs", "--tail", std::to_string(tail), name}));
  // The message reads o.out, not o.err: this command merges both streams, so the engine's
  // complaint arrives there too.
  if (!o.ok()) return Fail(Wrapf(*o.error, "docker logs {}: {}: ", name, base::TrimSpace(o.out)));
  return std::move(o.out);
}

Result<std::string> Client::DockerRootDir() {
  auto o = runner().Run(base::Command::Collect({composeBin_, "info", "--format", "{{.DockerRootDir}}"}));
  if (!o.ok()) return Fail(Wrapf(*o.error, "docker info: {}: ", base::TrimSpace(o.err)));
  return base::TrimSpace(o.out);
}

}  // namespace qor::docker
