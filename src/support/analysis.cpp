/*
 * Turns the raw output of docker inspect, df, free and container logs into small fact records, and
 * renders a filled Analysis as a Portuguese text report and as JSON. The parsers and the renderers
 * share no state: the caller puts what the parsers return into an Analysis, which both renderers
 * only read. Low headroom and container trouble are not stored but judged while rendering, by the
 * same helpers in both, so the two documents agree. The renderers copy strings as given, so any
 * secret must be masked by the caller.
 */
#include "support/analysis.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace qor::support {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because tolower is undefined for negative values, which bytes above 127
  // become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits on runs of blanks, so padded columns yield no empty fields. The views point into the
// caller's line, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be the number: "12K", an empty text or one with blanks around it gives
// nullopt, as does a value too big for T.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string gib(uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1ull << 30)); }

// Rounds down, so 9.9% shows as 9. A whole of zero gives 0 instead of a division by zero.
int percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : static_cast<int>(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

// Either limit is enough: 8 GiB free of 100 GiB is low by the fraction (under 10 GiB), and 4 GiB
// of 20 GiB is low by the fixed floor although 20% is free.
bool lowSpace(const SpaceFacts& s) {
  return s.free < kLowDiskBytes || static_cast<double>(s.free) < kLowFraction * static_cast<double>(s.total);
}

bool lowMemory(const MemoryFacts& m) {
  return static_cast<double>(m.available) < kLowFraction * static_cast<double>(m.total);
}

std::string orUnknown(const std::string& s) { return s.empty() ? "desconhecida" : s; }

std::string describe(const ContainerFacts& c) {
  std::string text = c.state.empty() ? "estado desconhecido" : c.state;
  if (!c.health.empty()) text += ", " + c.health;
  return text;
}

// Keeps "not known" apart from an empty text for whoever reads the JSON.
nlohmann::json orNull(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

}  // namespace

// A health of "starting" counts as trouble too; a running container without a health check does
// not.
bool InTrouble(const ContainerFacts& c) { return c.state != "running" || (!c.health.empty() && c.health != "healthy"); }

std::vector<std::string> ErrorLines(std::string_view log, size_t keep) {
  std::vector<std::string> out;
  for (auto line : base::SplitLines(log)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    const std::string l = lower(line);
    bool hit = false;
    // Plain substring search on the lowered copy, so "0 errors" is a hit as well; the line kept
    // has its original case.
    for (const char* word : {"error", "fatal", "panic", "exception"}) hit = hit || l.find(word) != std::string::npos;
    if (!hit) continue;
    // The mark comes on top of the limit, so a cut line is 403 bytes long. The cut counts bytes
    // and may split a UTF-8 character.
    if (line.size() > kMaxErrorLine) line = line.substr(0, kMaxErrorLine) + "...";
    out.push_back(std::string(line));
  }
  // The oldest hits go first: with 14 hits and a keep of 10, the first 4 are erased. The size
  // check keeps the erase range from starting a count larger than the list.
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

std::vector<ContainerFacts> ParseInspect(std::string_view out) {
  std::vector<ContainerFacts> list;
  for (const auto& line : base::SplitLines(out)) {
    auto parts = base::Split(line, '\t');
    if (parts.size() != 4) continue;
    ContainerFacts c;
    c.name = parts[0];
    // Docker reports names with a leading slash; without it they match those of docker ps.
    if (!c.name.empty() && c.name.front() == '/') c.name.erase(0, 1);
    if (c.name.empty()) continue;
    c.state = parts[1];
    c.health = parts[2];
    // A restart count that cannot be read becomes 0 and does not drop the container.
    c.restarts = number<int64_t>(base::TrimSpace(parts[3])).value_or(0);
    list.push_back(std::move(c));
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

std::vector<SpaceFacts> ParseDf(std::string_view out, const std::vector<std::string>& paths) {
  // Header, then one line per path given (-P keeps each on one line).
  auto lines = base::SplitLines(out);
  std::vector<SpaceFacts> list;
  for (size_t i = 0; i < paths.size() && i + 1 < lines.size(); ++i) {
    auto f = fields(lines[i + 1]);
    // The columns are file system, size, used, available, use% and mount point, so size is f[1]
    // and available is f[3]. They are plain byte counts only because df runs with -B1.
    if (f.size() < 6) continue;
    auto total = number<uint64_t>(f[1]);
    auto avail = number<uint64_t>(f[3]);
    if (!total || !avail) continue;
    list.push_back({paths[i], *avail, *total});
  }
  return list;
}

std::optional<MemoryFacts> ParseFree(std::string_view out) {
  for (const auto& line : base::SplitLines(out)) {
    auto f = fields(line);
    // The label is f[0], which makes available the seventh word: "Mem: 16000 4000 2000 100 10000
    // 11000" gives 11000, not the 2000 of the free column. A line without that column is passed
    // over.
    if (f.size() < 7 || f[0] != "Mem:") continue;
    auto total = number<uint64_t>(f[1]);
    auto avail = number<uint64_t>(f[6]);
    if (!total || !avail) return std::nullopt;
    return MemoryFacts{*avail, *total};
  }
  return std::nullopt;
}

std::string AnalysisText(const Analysis& a) {
  std::string t;
  t += "Analise do ambiente QOR\n";
  t += "Gerada em: " + a.generated_at + "\n\n";
  if (!a.engine_error.empty()) {
    t += "ATENCAO: o daemon do Docker nao respondeu (" + a.engine_error + ").\n";
    t += "Containers, logs e imagens nao puderam ser coletados; o restante foi coletado.\n\n";
  }

  t += "Versoes\n";
  t += "  qorctl:          " + orUnknown(a.qorctl_version) + "\n";
  t += "  Docker:          " + orUnknown(a.docker_version) + "\n";
  t += "  Docker Compose:  " + orUnknown(a.compose_version) + "\n";
  t += "  Tag das imagens: " + orUnknown(a.image_tag) + "\n\n";

  t += "Containers parados ou sem saude\n";
  bool any = false;
  for (const auto& c : a.containers) {
    if (!InTrouble(c)) continue;
    t += fmt::format("  {}: {} (reinicios: {})\n", c.name, describe(c), c.restarts);
    any = true;
  }
  // No container found at all reads differently from containers that are all well.
  if (!any) t += a.containers.empty() ? "  (nenhum container encontrado)\n" : "  (nenhum)\n";
  t += "\n";

  t += "Reinicios por container\n";
  // The longest name sets the column width, so the counts line up.
  size_t width = 0;
  for (const auto& c : a.containers) width = std::max(width, c.name.size());
  for (const auto& c : a.containers) t += fmt::format("  {:<{}}  {}\n", c.name, width, c.restarts);
  if (a.containers.empty()) t += "  (nenhum)\n";
  t += "\n";

  t += "Espaco em disco e memoria\n";
  for (const auto& s : a.space) {
    t += fmt::format("  {}: {} livres de {} ({}%){}\n", s.path, gib(s.free), gib(s.total), percent(s.free, s.total),
                     lowSpace(s) ? "  POUCO ESPACO" : "");
  }
  if (a.memory) {
    t += fmt::format("  memoria: {} disponiveis de {} ({}%){}\n", gib(a.memory->available), gib(a.memory->total),
                     percent(a.memory->available, a.memory->total), lowMemory(*a.memory) ? "  POUCA MEMORIA" : "");
  }
  if (a.space.empty() && !a.memory) t += "  (nao foi possivel medir)\n";
  t += "\n";

  t += "Verificacoes com falha ou aviso\n";
  any = false;
  for (const auto& c : a.checks) {
    if (c.level == platform::CheckLevel::Ok) continue;
    t += fmt::format("  {:<5}  {}: {}\n", platform::CheckLevelWord(c.level), c.name, c.reason);
    any = true;
  }
  if (!any) t += "  (nenhuma)\n";
  t += "\n";

  t += "Ultimas linhas de erro nos logs\n";
  any = false;
  for (const auto& le : a.log_errors) {
    if (le.lines.empty()) continue;
    t += "  " + le.container + ":\n";
    for (const auto& line : le.lines) t += "    " + line + "\n";
    any = true;
  }
  if (!any) t += "  (nenhuma)\n";

  // This section and the next appear only when they have entries, while the JSON has both keys
  // every time.
  if (!a.gaps.empty()) {
    t += "\nNao foi possivel obter\n";
    for (const auto& g : a.gaps) t += "  " + g + "\n";
  }
  if (!a.failed_calls.empty()) {
    t += "\nChamadas ao Docker que falharam\n";
    for (const auto& c : a.failed_calls) t += "  " + c + "\n";
  }
  return t;
}

std::string AnalysisJSON(const Analysis& a) {
  using nlohmann::json;
  json j;
  j["generated_at"] = a.generated_at;
  j["versions"] = {{"qorctl", orNull(a.qorctl_version)},
                   {"docker", orNull(a.docker_version)},
                   {"compose", orNull(a.compose_version)},
                   {"image_tag", orNull(a.image_tag)}};
  json containers = json::array();
  // Every container is listed, with a flag for trouble, where the text names only those in trouble
  // before the restart counts.
  for (const auto& c : a.containers) {
    containers.push_back({{"name", c.name},
                          {"state", c.state},
                          {"health", orNull(c.health)},
                          {"restarts", c.restarts},
                          {"in_trouble", InTrouble(c)}});
  }
  j["containers"] = containers;
  json space = json::array();
  for (const auto& s : a.space) {
    space.push_back({{"path", s.path}, {"free_bytes", s.free}, {"total_bytes", s.total}, {"low", lowSpace(s)}});
  }
  j["disk"] = space;
  // Both branches must be json for the conditional to compile; null means the memory could not be
  // measured.
  j["memory"] = a.memory ? json{{"available_bytes", a.memory->available},
                                {"total_bytes", a.memory->total},
                                {"low", lowMemory(*a.memory)}}
                         : json(nullptr);
  json checks = json::array();
  for (const auto& c : a.checks) {
    if (c.level == platform::CheckLevel::Ok) continue;
    checks.push_back(
        {{"name", c.name}, {"level", std::string(platform::CheckLevelWord(c.level))}, {"reason", c.reason}});
  }
  j["checks_not_ok"] = checks;
  // Starts as an object so that it is written as {} and not null when no log has error lines.
  json logs = json::object();
  for (const auto& le : a.log_errors) {
    if (!le.lines.empty()) logs[le.container] = le.lines;
  }
  j["log_errors"] = logs;
  j["gaps"] = a.gaps;
  j["engine"] = {{"answered", a.engine_error.empty()}, {"error", orNull(a.engine_error)}};
  j["failed_calls"] = a.failed_calls;
  // Log lines are not always UTF-8: invalid bytes become U+FFFD instead of failing.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qor::support
