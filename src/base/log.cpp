/*
 * Formats a message and its attributes as one line of key=value pairs, passes it to the sinks, and
 * appends lines to a size-limited file that several processes may share. Logger formats outside
 * its mutex but calls the sinks under it, so a sink must not log to the same Logger. LogFile opens
 * on first use and holds a lock on its directory while it checks the size, rotates and writes. Its
 * failures are swallowed, not returned.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace qor::log {

// {"a", "b"} becomes "[a b]"; the blank makes QuoteValue quote it later.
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
  // The cast truncates towards zero, which for times before 1970 is upwards. At -0.25 s it gives
  // 0; stepping back to -1 leaves 750 ms instead of a negative count.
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
    // The sign is taken off first so that division and remainder stay positive: -12600 gives
    // "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

static bool NeedsQuoting(std::string_view v) {
  // An empty value is written as "" so that the key is not left bare.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string QuoteValue(std::string_view v) {
  if (!NeedsQuoting(v)) return std::string(v);
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as below 0x20 and pass through unchanged.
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
    // Only values are quoted; the key goes out as it is.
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

// An empty `sink` turns the extra output off. Log calls sinks under this same mutex, so once this
// returns the former sink is no longer running or called.
void Logger::SetExtraSink(Sink sink, Level min) {
  std::lock_guard<std::mutex> lock(mu_);
  extra_ = std::move(sink);
  extra_min_.store(min);
  has_extra_.store(static_cast<bool>(extra_));
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(l)) return;
  std::string line = Format(now_(), l, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  // Each sink has its own threshold, so a line can reach the extra sink alone.
  if (static_cast<int>(l) >= static_cast<int>(min_.load())) sink_(line);
  if (extra_ && static_cast<int>(l) >= static_cast<int>(extra_min_.load())) extra_(line);
}

// ---- the log file ----

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `dir` (0700) and its missing parents (0750, as the platform's base
// directories are).
bool makeDirs(const std::string& dir, mode_t mode = 0700) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = dirOf(dir);
  // Ancestors get 0750 through the recursion; the parent check stops it at "/" and ".", which are
  // their own parents.
  if (parent != dir && !makeDirs(parent, 0750)) return false;
  if (::mkdir(dir.c_str(), mode) == 0) return ::chmod(dir.c_str(), mode) == 0;  // whatever the umask
  return errno == EEXIST;
}

}  // namespace

LogFile::LogFile(std::string path, uint64_t max_bytes, int keep)
    : path_(std::move(path)), dir_(dirOf(path_)), max_bytes_(max_bytes), keep_(keep < 1 ? 1 : keep) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool LogFile::open() {
  if (dir_fd_ < 0) {
    if (!makeDirs(dir_)) return false;
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return false;
  }
  if (fd_ >= 0) {
    // Another process may have rotated the file away: follow the name.
    struct stat have {
    }, named{};
    // Device and inode together identify a file; if the name now leads elsewhere, the old
    // descriptor is dropped and the name reopened.
    if (::fstat(fd_, &have) == 0 && ::stat(path_.c_str(), &named) == 0 && have.st_ino == named.st_ino &&
        have.st_dev == named.st_dev) {
      return true;
    }
    ::close(fd_);
    fd_ = -1;
  }
  // O_APPEND puts each write at the current end even when other processes write too; O_NOFOLLOW
  // refuses a symbolic link at the log's name.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  // A file left readable by others (an editor, a copy) is narrowed: records
  // name hosts, paths and users.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd_, 0600);
  return true;
}

void LogFile::rotate() {
  // Runs from the oldest down so that no file is overwritten before it has moved. With keep_ 3,
  // ".1" replaces ".2", then the live file becomes ".1". Missing files just fail to rename. The
  // caller holds the directory lock.
  for (int i = keep_ - 1; i >= 1; --i) {
    const std::string from = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
    const std::string to = path_ + "." + std::to_string(i);
    (void)::rename(from.c_str(), to.c_str());
  }
  // With one file to keep the loop does nothing, so the full file is deleted instead.
  if (keep_ == 1) (void)::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFile::Append(std::string_view line) {
  if (broken_) return;
  if (!open()) {
    // A failure here silences this LogFile for good, while one under the lock below drops only the
    // current line.
    broken_ = true;
    return;
  }
  std::string rec(line);
  rec += '\n';
  (void)::flock(dir_fd_, LOCK_EX);
  // Checked again because another process may have rotated the file while this one waited for the
  // lock.
  if (!open()) {
    (void)::flock(dir_fd_, LOCK_UN);
    return;
  }
  struct stat st {};
  // With a limit of 1000, a 990-byte file and a 20-byte record rotate; reaching exactly 1000 does
  // not. An empty file is never rotated, so a record above the limit is still written.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + rec.size() > max_bytes_) {
    rotate();
    if (!open()) {
      (void)::flock(dir_fd_, LOCK_UN);
      return;
    }
  }
  (void)base::WriteAll(fd_, rec, path_);
  (void)::flock(dir_fd_, LOCK_UN);
}

}  // namespace qor::log
