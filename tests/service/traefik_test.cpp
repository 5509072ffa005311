#include "service/traefik.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "base/files.hpp"

namespace qor::service {
namespace {

// The texts of the default configuration's files.
TraefikFiles defaultFiles() {
  auto files = RenderTraefikConfig(config::NewDefault());
  EXPECT_TRUE(files) << files.error().message();
  return files ? *files : TraefikFiles{};
}

TEST(Traefik, FilesMatchTheReferenceCopiesByteForByte) {
  const auto files = defaultFiles();
  const std::string data = QOR_TEST_DATA;
  EXPECT_EQ(files.static_text, base::ReadFile(data + "/balancer/traefik.yml").value());
  EXPECT_EQ(files.dynamic_text, base::ReadFile(data + "/balancer/dynamic.yml").value());
}

// Another published HTTPS port changes only the redirect of the static file.
// QOR_UPDATE_GOLDEN=1 rewrites the file.
TEST(Traefik, StaticFileForAnotherHttpsPortMatchesItsReferenceCopy) {
  auto cfg = config::NewDefault();
  cfg.Manager.HTTPPort = 81;
  cfg.Manager.HTTPSPort = 444;
  auto files = RenderTraefikConfig(cfg);
  ASSERT_TRUE(files) << files.error().message();
  const std::string path = std::string(QOR_TEST_DATA) + "/balancer/traefik-444.yml";
  if (std::getenv("QOR_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(path, files->static_text, 0644));
    return;
  }
  EXPECT_EQ(files->static_text, base::ReadFile(path).value());
  EXPECT_EQ(files->dynamic_text, base::ReadFile(std::string(QOR_TEST_DATA) + "/balancer/dynamic.yml").value());
}

TEST(Traefik, StaticFileSettings) {
  const std::string text = defaultFiles().static_text;
  const auto y = YAML::Load(text);
  EXPECT_TRUE(y["api"]["dashboard"].as<bool>());
  EXPECT_FALSE(y["api"]["insecure"].as<bool>());
  EXPECT_EQ(y["ping"]["entryPoint"].as<std::string>(), "dashboard");
  const auto ep = y["entryPoints"];
  EXPECT_EQ(ep["web"]["address"].as<std::string>(), ":80");
  const auto redir = ep["web"]["http"]["redirections"]["entryPoint"];
  EXPECT_EQ(redir["to"].as<std::string>(), "websecure");
  EXPECT_EQ(redir["scheme"].as<std::string>(), "https");
  EXPECT_FALSE(redir["permanent"].as<bool>());
  EXPECT_EQ(ep["websecure"]["address"].as<std::string>(), ":443");
  EXPECT_TRUE(ep["websecure"]["http"]["tls"].IsMap());
  EXPECT_EQ(ep["websecure"]["http"]["tls"].size(), 0u);
  EXPECT_EQ(ep["dashboard"]["address"].as<std::string>(), ":8080");
  EXPECT_EQ(y["providers"]["file"]["directory"].as<std::string>(), "/etc/traefik/config");
  EXPECT_TRUE(y["providers"]["file"]["watch"].as<bool>());
  EXPECT_EQ(y["log"]["level"].as<std::string>(), "INFO");
  EXPECT_EQ(y["log"]["filePath"].as<std::string>(), "/var/log/traefik/traefik.log");
  EXPECT_EQ(y["accessLog"]["filePath"].as<std::string>(), "/var/log/traefik/access.log");
  const auto cert = y["tls"]["stores"]["default"]["defaultCertificate"];
  EXPECT_EQ(cert["certFile"].as<std::string>(), "/etc/traefik/certs/server.crt");
  EXPECT_EQ(cert["keyFile"].as<std::string>(), "/etc/traefik/certs/server.key");
  // Addresses are quoted strings, sections apart by one blank line.
  EXPECT_NE(text.find("address: \":80\"\n"), std::string::npos);
  EXPECT_NE(text.find("address: \":443\"\n"), std::string::npos);
  EXPECT_NE(text.find("address: \":8080\"\n"), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

// Plain HTTP goes to the HTTPS port the host publishes: the balancer
// listens on 443 in its container, the browser reaches it on
// manager.https_port. Real Traefik takes `to` as an entry point name or as
// ":<port>", and leaves 443 out of the address.
TEST(Traefik, RedirectNamesThePublishedHttpsPort) {
  struct Case {
    int64_t port;
    std::string to;
  };
  for (const Case& c : std::vector<Case>{{443, "websecure"}, {8443, ":8443"}, {18443, ":18443"}, {80, ":80"}}) {
    SCOPED_TRACE(c.port);
    auto cfg = config::NewDefault();
    cfg.Manager.HTTPSPort = c.port;
    auto files = RenderTraefikConfig(cfg);
    ASSERT_TRUE(files) << files.error().message();
    const std::string text = files->static_text;
    const auto y = YAML::Load(text);
    EXPECT_EQ(y["entryPoints"]["web"]["http"]["redirections"]["entryPoint"]["to"].as<std::string>(), c.to);
    // The container's own addresses stay as they are.
    EXPECT_EQ(y["entryPoints"]["websecure"]["address"].as<std::string>(), ":443");
    EXPECT_EQ(y["entryPoints"]["web"]["address"].as<std::string>(), ":80");
  }
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(bad);
    auto cfg = config::NewDefault();
    cfg.Manager.HTTPSPort = bad;
    auto files = RenderTraefikConfig(cfg);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(), "manager.https_port invalida: " + std::to_string(bad));
  }
}

TEST(Traefik, DynamicFileRouting) {
  const std::string text = defaultFiles().dynamic_text;
  const auto http = YAML::Load(text)["http"];
  struct Router {
    std::string name, rule;
    int priority;
    std::vector<std::string> middlewares;
    std::string service;
  };
  const std::vector<Router> routers = {
      {"root-redirect", "Path(`/`)", 1, {"redirect-to-console"}, "manager-frontend-svc"},
      {"console-frontend", "PathPrefix(`/console`)", 10, {"strip-console"}, "manager-frontend-svc"},
      {"manager-api", "PathPrefix(`/api`)", 20, {"forwarded-headers", "request-body-limit"}, "manager-api-svc"},
  };
  std::vector<std::string> order;
  for (const auto& kv : http["routers"]) order.push_back(kv.first.as<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"root-redirect", "console-frontend", "manager-api"}));
  for (const auto& r : routers) {
    SCOPED_TRACE(r.name);
    const auto n = http["routers"][r.name];
    EXPECT_EQ(n["rule"].as<std::string>(), r.rule);
    EXPECT_EQ(n["entryPoints"].as<std::vector<std::string>>(), std::vector<std::string>{"websecure"});
    EXPECT_EQ(n["priority"].as<int>(), r.priority);
    EXPECT_EQ(n["middlewares"].as<std::vector<std::string>>(), r.middlewares);
    EXPECT_EQ(n["service"].as<std::string>(), r.service);
    EXPECT_TRUE(n["tls"].IsMap());
    EXPECT_EQ(n["tls"].size(), 0u);
    EXPECT_NE(text.find("rule: \"" + r.rule + "\"\n"), std::string::npos);
  }
  EXPECT_EQ(http["services"]["manager-api-svc"]["loadBalancer"]["servers"][0]["url"].as<std::string>(),
            "http://manager-api:8000");
  EXPECT_EQ(http["services"]["manager-frontend-svc"]["loadBalancer"]["servers"][0]["url"].as<std::string>(),
            "http://manager-frontend:8080");
  const auto mw = http["middlewares"];
  EXPECT_EQ(mw["strip-console"]["stripPrefix"]["prefixes"].as<std::vector<std::string>>(),
            std::vector<std::string>{"/console"});
  EXPECT_EQ(mw["redirect-to-console"]["redirectRegex"]["regex"].as<std::string>(), "^https?://[^/]+/?$");
  EXPECT_EQ(mw["redirect-to-console"]["redirectRegex"]["replacement"].as<std::string>(), "/console");
  EXPECT_FALSE(mw["redirect-to-console"]["redirectRegex"]["permanent"].as<bool>());
  EXPECT_EQ(mw["request-body-limit"]["buffering"]["maxRequestBodyBytes"].as<long long>(), 1073741824LL);
  EXPECT_EQ(mw["forwarded-headers"]["headers"]["customRequestHeaders"]["X-Forwarded-Proto"].as<std::string>(), "https");
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

}  // namespace
}  // namespace qor::service
