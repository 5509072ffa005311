#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace qor::log {

Attr::Attr(std::string k, const std::vector<std::string>& v) : key(std::move(k)) {
  value = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) value += ' ';
    value += v[i];
  }
  value += "]";
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = fmt::format("{}.{:03d}", buf, ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

static bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string QuoteValue(std::string_view v) {
  if (!NeedsQuoting(v)) return std::string(v);
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string Logger::Format(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                           const std::vector<Attr>& attrs) {
  std::string line = "time=" + FormatTime(t) + " level=" + std::string(LevelName(l)) + " msg=" + QuoteValue(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += QuoteValue(a.value);
  }
  return line;
}

Logger::Logger(Level min, Sink sink, TimeSource now) : min_(min), sink_(std::move(sink)), now_(std::move(now)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      std::string s(line);
      s += '\n';
      (void)base::WriteAll(STDERR_FILENO, s, "stderr");
    };
  }
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  Log(l, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(l)) return;
  std::string line = Format(now_(), l, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

}  // namespace qor::log
