// The configuration file's YAML layout: fixed key order, 4-space indentation,
// texts plain wherever every reader takes them back unchanged.

#include <string>

#include <fmt/format.h>

#include "base/yaml_scalar.hpp"
#include "config/config.hpp"

namespace qor::config {

namespace {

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

// Bytes that are not UTF-8 stay as they are: the reader keeps them, so a
// password saved is the password read back.
std::string FormatScalar(std::string_view text) { return base::YAMLScalar(text, base::InvalidUTF8::Keep); }

Result<std::string> Marshal(const Config& c) {
  Writer w;
  w.Text("version", c.Version, 0);
  w.Section("crypt", 0);
  w.Text("key", c.Crypt.Key, 1);
  w.Section("platform", 0);
  w.Text("image_tag", c.Platform.ImageTag, 1);
  // Empty means the default registry: a file written before the key existed
  // reads and saves unchanged.
  w.OptionalText("registry", c.Platform.Registry, 1);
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
