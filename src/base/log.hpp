#pragma once
// The process-wide structured logger: one line of key=value pairs per record
// on standard error: time, level, msg, then the record's attributes in order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qor::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute; the value is kept as text already.
struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  // A list of texts is written as [a b c].
  Attr(std::string k, const std::vector<std::string>& v);
  Attr(std::string k, const qor::Error& e) : key(std::move(k)), value(e.message()) {}
};

using Sink = std::function<void(std::string_view line)>;
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Writes records at or above `min` to `sink` (standard error when empty).
  explicit Logger(Level min = Level::Info, Sink sink = {}, TimeSource now = {});

  bool Enabled(Level l) const {
    return static_cast<int>(l) >= static_cast<int>(min_.load()) ||
           (has_extra_.load() && static_cast<int>(l) >= static_cast<int>(extra_min_.load()));
  }
  // The command line decides the level after the logger exists (--verbose,
  // --quiet).
  void SetLevel(Level min) { min_.store(min); }
  // A second destination with a level of its own (the log file): each record
  // at or above `min` goes there too, formatted alike. An empty sink removes it.
  void SetExtraSink(Sink sink, Level min);
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Debug, msg, a); }
  void Info(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Info, msg, a); }
  void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Warn, msg, a); }
  void Error(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Error, msg, a); }

  // Formats one record without the trailing newline (exposed for tests).
  static std::string Format(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                            const std::vector<Attr>& attrs);

 private:
  std::atomic<Level> min_;
  Sink sink_;
  std::atomic<bool> has_extra_{false};
  std::atomic<Level> extra_min_{Level::Info};
  Sink extra_;
  TimeSource now_;
  std::mutex mu_;
};

// A log file that keeps every run's records: appended line by line (one
// write each, O_APPEND), created 0600 in a directory created 0700, never
// through a symbolic link. When a record would take it past `max_bytes` it is
// renamed to <path>.1 (the older ones move up, <path>.<keep-1> is dropped),
// so at most `keep` files of about `max_bytes` each stay. Several qorctl
// processes may write at once: appends and rotation hold a lock on the
// directory. A file that cannot be written loses its records silently: the
// same records still reach standard error.
class LogFile {
 public:
  static constexpr uint64_t kMaxBytes = 1 << 20;  // 1 MiB
  static constexpr int kKeep = 5;                 // qorctl.log and qorctl.log.1 ... .4

  explicit LogFile(std::string path, uint64_t max_bytes = kMaxBytes, int keep = kKeep);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one record (a newline is added).
  void Append(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  bool open();
  void rotate();

  std::string path_;
  std::string dir_;
  uint64_t max_bytes_;
  int keep_;
  int fd_ = -1;
  int dir_fd_ = -1;
  bool broken_ = false;
};

// Local time as RFC 3339 with milliseconds: 2026-02-17T12:00:00.000-03:00.
std::string FormatTime(std::chrono::system_clock::time_point t);
// A value as written in a record: quoted when empty or when it holds blanks,
// '=', quotes or control characters.
std::string QuoteValue(std::string_view v);
std::string_view LevelName(Level l);

}  // namespace qor::log
