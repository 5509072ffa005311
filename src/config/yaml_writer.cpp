// The configuration file's YAML layout: fixed key order, 4-space indentation,
// type-aware quoting of texts.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"

namespace qor::config {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Words that some YAML reader (1.1 or 1.2) takes as null or a boolean.
bool isReservedWord(std::string_view s) {
  static constexpr std::array<std::string_view, 10> words = {"~",   "null", "true", "false", "yes",
                                                             "no",  "on",   "off",  "y",     "n"};
  std::string l = lower(s);
  return std::find(words.begin(), words.end(), l) != words.end();
}

// Anything a reader could resolve as a number, date or time: a leading digit
// (after an optional sign or dot) made only of number-ish characters.
bool looksNumeric(std::string_view s) {
  std::string l = lower(s);
  if (l == ".inf" || l == "+.inf" || l == "-.inf" || l == ".nan") return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '+' || c == '-';
  });
}

bool hasLineOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR count as line breaks for some readers.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
      return true;
    if (c == 0xef && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xbb &&
        static_cast<unsigned char>(s[i + 2]) == 0xbf)
      return true;  // byte order mark
  }
  return false;
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (hasLineOrControl(s)) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) return true;
  if (s.starts_with("...")) return true;
  if (s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s == "<<" || s == "=") return true;
  return isReservedWord(s) || looksNumeric(s);
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\N";
      i += 1;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               static_cast<unsigned char>(s[i + 2]) == 0xa8) {
      out += "\\L";
      i += 2;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               static_cast<unsigned char>(s[i + 2]) == 0xa9) {
      out += "\\P";
      i += 2;
    } else if (c == 0xef && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xbb &&
               static_cast<unsigned char>(s[i + 2]) == 0xbf) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

class Writer {
 public:
  void Section(std::string_view key, int depth) { line(depth, fmt::format("{}:", key)); }
  void Text(std::string_view key, std::string_view value, int depth) {
    line(depth, fmt::format("{}: {}", key, FormatScalar(value)));
  }
  void OptionalText(std::string_view key, std::string_view value, int depth) {
    if (!value.empty()) Text(key, value, depth);
  }
  void Int(std::string_view key, int64_t value, int depth) { line(depth, fmt::format("{}: {}", key, value)); }
  std::string Take() { return std::move(out_); }

 private:
  void line(int depth, std::string_view text) {
    out_.append(static_cast<size_t>(depth) * 4, ' ');
    out_ += text;
    out_ += '\n';
  }
  std::string out_;
};

void writeService(Writer& w, std::string_view key, const InfraServiceConfig& s) {
  w.Section(key, 1);
  w.Text("mode", s.Mode, 2);
  w.Text("host", s.Host, 2);
  w.Int("port", s.Port, 2);
  w.OptionalText("name", s.Name, 2);
  w.OptionalText("user", s.User, 2);
  w.OptionalText("password", s.Password, 2);
  w.OptionalText("access_key", s.AccessKey, 2);
  w.OptionalText("secret_key", s.SecretKey, 2);
  w.OptionalText("bucket", s.Bucket, 2);
  w.OptionalText("region", s.Region, 2);
  w.OptionalText("endpoint", s.Endpoint, 2);
}

}  // namespace

std::string FormatScalar(std::string_view text) {
  return needsQuotes(text) ? doubleQuoted(text) : std::string(text);
}

Result<std::string> Marshal(const Config& c) {
  Writer w;
  w.Text("version", c.Version, 0);
  w.Section("crypt", 0);
  w.Text("key", c.Crypt.Key, 1);
  w.Section("platform", 0);
  w.Text("image_tag", c.Platform.ImageTag, 1);
  w.Text("vulndb_api_url", c.Platform.VulnDBAPIURL, 1);
  w.Section("tenant", 0);
  w.Text("slug", c.Tenant.Slug, 1);
  w.Text("admin_user", c.Tenant.AdminUser, 1);
  w.Text("admin_password", c.Tenant.AdminPassword, 1);
  w.Section("manager", 0);
  w.Text("balancer_url", c.Manager.BalancerURL, 1);
  w.Text("node_url", c.Manager.NodeURL, 1);
  w.Int("threads", c.Manager.Threads, 1);
  w.Int("http_port", c.Manager.HTTPPort, 1);
  w.Int("https_port", c.Manager.HTTPSPort, 1);
  w.Section("worker", 0);
  w.Text("console_url", c.Worker.ConsoleURL, 1);
  w.Text("console_uuid_server", c.Worker.ConsoleUUIDServer, 1);
  w.Int("work_threads", c.Worker.WorkThreads, 1);
  w.Int("self_threads", c.Worker.SelfThreads, 1);
  w.Section("alert_report", 0);
  w.Int("threads", c.AlertReport.Threads, 1);
  w.Section("services", 0);
  for (const auto& e : kServiceCatalogue) writeService(w, e.key, c.Services.*e.field);
  return w.Take();
}

}  // namespace qor::config
