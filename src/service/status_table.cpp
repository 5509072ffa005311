#include "service/status_table.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/stacks.hpp"
#include "base/terminal.hpp"
#include "service/stack_health.hpp"

namespace qor::service {

namespace {

struct Cell {
  std::string text;
  size_t width = 0;
};

// Columns on the screen: escape codes take none, a character one.
size_t displayWidth(std::string_view text) {
  const std::string s = base::StripTerminalCodes(text);
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // count lead bytes only
  }
  return n;
}

// A line is its cells; every cell but the last was ended by a tab.
using Line = std::vector<Cell>;

class Aligner {
 public:
  Aligner(std::vector<Line> lines, size_t minwidth, size_t padding, char padchar)
      : lines_(std::move(lines)), minwidth_(minwidth), padding_(padding), padchar_(padchar) {}

  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Finds the blocks of the next column within [line0, line1), fixes each
  // block's width and recurses into the columns to its right.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[cur].size()) continue;  // no aligned cell in this column
      writeLines(line0, cur);
      line0 = cur;
      size_t width = minwidth_;
      for (; cur < line1; ++cur) {
        const Line& l = lines_[cur];
        if (column + 1 >= l.size()) break;
        width = std::max(width, l[column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) return;
      // `cur` ends the block but has not been looked at for a new one.
      --cur;
    }
    writeLines(line0, line1);
  }

  // The last cell of a line is never padded: the lines handed here have
  // exactly one cell more than there are fixed widths.
  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& l = lines_[i];
      for (size_t j = 0; j < l.size(); ++j) {
        out_ += l[j].text;
        if (j < widths_.size() && widths_[j] > l[j].width) out_.append(widths_[j] - l[j].width, padchar_);
      }
      if (i + 1 < lines_.size() || terminated_) out_ += '\n';
    }
  }

 public:
  bool terminated_ = true;

 private:
  std::vector<Line> lines_;
  size_t minwidth_, padding_;
  char padchar_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignColumns(std::string_view text, int minwidth, int padding, char padchar) {
  std::vector<Line> lines;
  Line cur;
  std::string cell;
  for (char c : text) {
    if (c == '\t' || c == '\n') {
      cur.push_back({cell, displayWidth(cell)});
      cell.clear();
      if (c == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
      }
    } else {
      cell += c;
    }
  }
  const bool terminated = cur.empty() && cell.empty();
  if (!terminated) {
    cur.push_back({cell, displayWidth(cell)});
    lines.push_back(std::move(cur));
  }
  Aligner a(std::move(lines), static_cast<size_t>(std::max(minwidth, 0)), static_cast<size_t>(std::max(padding, 0)),
            padchar);
  a.terminated_ = terminated;
  return a.Run();
}

std::string colorState(const std::string& state) {
  std::string lower = state;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "running") return base::Terminal::Styled(base::Style::Success, state);
  if (lower == "exited" || lower == "dead") return base::Terminal::Styled(base::Style::Failure, state);
  if (lower.find("restart") != std::string::npos) return base::Terminal::Styled(base::Style::Warning, state);
  return state;
}

namespace {

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// The state cell of a declared service that has no container.
const std::string kMissingState = base::Terminal::Styled(base::Style::Failure, "ausente");
// The line of a stack that is not installed.
const std::string kNotInstalled = base::Terminal::Styled(base::Style::Dim, "nao instalado");

bool stopped(std::string state) {
  std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return std::tolower(c); });
  return state == "exited" || state == "dead";
}

std::string portsCell(const std::string& ports) {
  if (ports.empty()) return "-";
  if (ports.size() > 50) return ports.substr(0, 47) + "...";
  return ports;
}

}  // namespace

std::string FormatStatusTable(const std::vector<StackStatus>& stacks, bool named) {
  if (!named && std::none_of(stacks.begin(), stacks.end(), [](const StackStatus& s) { return Reported(s, false); })) {
    return "Nenhuma stack instalada.\n";
  }
  std::string raw;
  for (const auto& s : stacks) {
    // A stack that was never installed has nothing more to say; one that
    // was removed but left containers behind shows them.
    if (!s.Installed && s.Containers.empty()) {
      raw += fmt::format("\n=== {} === {}\n", s.Stack->UnitDescription, kNotInstalled);
      continue;
    }
    raw += fmt::format("\n=== {} (systemd: {}) ===\n", s.Stack->UnitDescription, s.SystemdUp ? "ativo" : "inativo");
    const auto missing = MissingServices(s);
    if (s.Containers.empty() && missing.empty()) {
      raw += "  Nenhum container encontrado\n";
      continue;
    }
    raw += "  CONTAINER\tESTADO\tSAUDE\tPORTAS\n";
    raw += "  ---------\t------\t-----\t------\n";
    for (const auto& c : s.Containers) {
      std::string state = Completed(s, c) ? c.State : colorState(c.State);
      // A stopped container says how it ended.
      if (stopped(c.State)) state += fmt::format(" ({})", c.ExitCode);
      raw += fmt::format("  {}\t{}\t{}\t{}\n", c.Name, state, orDash(c.Health), portsCell(c.Ports));
    }
    // A declared service without a container is down as surely as a stopped one.
    for (const auto& svc : missing) raw += fmt::format("  {}\t{}\t-\t-\n", svc, kMissingState);
  }
  return AlignColumns(raw) + "\n";
}

std::string FormatStatusJSON(const std::vector<StackStatus>& stacks, bool named) {
  nlohmann::ordered_json doc;
  doc["ok"] = AllUp(stacks, named);
  doc["stacks"] = nlohmann::ordered_json::array();
  for (const auto& s : stacks) {
    if (!Reported(s, named)) continue;
    nlohmann::ordered_json js;
    js["stack"] = std::string(s.Stack->Stack);
    js["name"] = base::Stacks().DisplayName(s.Stack->Stack);
    js["word"] = std::string(s.Stack->ServiceKey);  // what the operator types: worker-agent
    js["description"] = std::string(s.Stack->UnitDescription);
    js["unit"] = s.Stack->UnitName() + ".service";
    js["installed"] = s.Installed;
    js["systemd"] = s.SystemdUp ? "active" : "inactive";
    js["ok"] = StackUp(s);
    if (!s.ListError.empty()) js["error"] = s.ListError;
    js["missing"] = MissingServices(s);
    js["containers"] = nlohmann::ordered_json::array();
    for (const auto& c : s.Containers) {
      js["containers"].push_back({
          {"name", c.Name},
          {"service", c.Service},
          {"state", c.State},
          {"health", c.Health},
          {"ports", c.Ports},
          {"exit_code", c.ExitCode},
          {"ok", ContainerUp(s, c)},
      });
    }
    doc["stacks"].push_back(std::move(js));
  }
  // Texts from Compose are not ours: anything that is not UTF-8 is replaced
  // rather than failing the whole document.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qor::service
