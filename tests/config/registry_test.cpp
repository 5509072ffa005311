#include <gtest/gtest.h>

#include "config/config.hpp"

namespace qor::config {
namespace {

struct RegistryCase {
  const char* text;
  const char* host;  // nullptr: refused, `why` is in the message
  int port;
  const char* path;
  bool loopback;
  const char* why;
};

TEST(Registry, AcceptsWhatDockerReadsAsARegistryAndNothingElse) {
  const RegistryCase cases[] = {
      {"registry.qorvane.io", "registry.qorvane.io", 0, "", false, ""},
      {"mirror.example.com:5000", "mirror.example.com", 5000, "", false, ""},
      {"mirror.example.com/qor/images", "mirror.example.com", 0, "qor/images", false, ""},
      {"Mirror.Example.com:443/a.b/c__d/e--f", "Mirror.Example.com", 443, "a.b/c__d/e--f", false, ""},
      {"localhost:5000", "localhost", 5000, "", true, ""},
      {"localhost", "localhost", 0, "", true, ""},
      {"127.0.0.1:5000/qor", "127.0.0.1", 5000, "qor", true, ""},
      {"127.9.9.9", "127.9.9.9", 0, "", true, ""},
      {"10.0.0.5:5000", "10.0.0.5", 5000, "", false, ""},
      {"[::1]:5000", "::1", 5000, "", true, ""},
      {"[fd00::5]", "fd00::5", 0, "", false, ""},
      // A name without a dot or port is a Docker Hub account to Docker.
      {"mirror", nullptr, 0, "", false, "conta do Docker Hub"},
      {"mirror/qor", nullptr, 0, "", false, "conta do Docker Hub"},
      {"https://mirror.example.com", nullptr, 0, "", false, "sem esquema"},
      {"user@mirror.example.com", nullptr, 0, "", false, "host invalido"},
      {"mirror.example.com:", nullptr, 0, "", false, "porta vazia"},
      {"mirror.example.com:0", nullptr, 0, "", false, "porta 0 fora do range"},
      {"mirror.example.com:65536", nullptr, 0, "", false, "porta 65536 fora do range"},
      {"mirror.example.com:5x", nullptr, 0, "", false, "porta invalida"},
      {"mirror.example.com/", nullptr, 0, "", false, "caminho invalido"},
      {"mirror.example.com/Qor", nullptr, 0, "", false, "caminho invalido"},
      {"mirror.example.com/a//b", nullptr, 0, "", false, "caminho invalido"},
      {"mirror.example.com/a_-b", nullptr, 0, "", false, "caminho invalido"},
      {"mirror.example.com/qor:tag", nullptr, 0, "", false, "caminho invalido"},
      {"-mirror.example.com", nullptr, 0, "", false, "host invalido"},
      {"mirror..example.com", nullptr, 0, "", false, "host invalido"},
      {"mirror example.com", nullptr, 0, "", false, "host invalido"},
      {"mirror.example.com\n", nullptr, 0, "", false, "host invalido"},
      {"[::1", nullptr, 0, "", false, "sem ']'"},
      {"[zz::1]:5000", nullptr, 0, "", false, "IPv6 invalido"},
      {":5000", nullptr, 0, "", false, "host vazio"},
      {"", nullptr, 0, "", false, "vazio"},
  };
  for (const auto& c : cases) {
    auto r = ParseRegistry(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.text << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->Host, c.host) << c.text;
    EXPECT_EQ(r->Port, c.port) << c.text;
    EXPECT_EQ(r->Path, c.path) << c.text;
    EXPECT_EQ(r->Loopback(), c.loopback) << c.text;
  }
  EXPECT_FALSE(ParseRegistry(std::string(kMaxRegistryLength - 3, 'a') + ".io"));
}

TEST(Registry, ImagesNameTheConfiguredRegistryOrTheDefault) {
  Config c = NewDefault();
  c.Platform.ImageTag = "2.1";
  EXPECT_EQ(PlatformImage(c, "manager-api"), "registry.qorvane.io/qorvane/manager-api:2.1");
  c.Platform.Registry = "[::1]:5000/mirror";
  EXPECT_EQ(PlatformImage(c, "worker-agent"), "[::1]:5000/mirror/qorvane/worker-agent:2.1");
  // A file written before the key existed.
  c.Platform.Registry = "";
  EXPECT_EQ(ImageRegistry(c), "registry.qorvane.io");
}

TEST(Registry, AFileWithoutTheKeyMeansTheDefaultAndStaysWithoutIt) {
  Config c = NewDefault();
  c.Crypt.Key = "k";
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("    image_tag: stable\n    registry: registry.qorvane.io\n"), std::string::npos) << *text;

  c.Platform.Registry = "";
  text = Marshal(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("registry:"), std::string::npos) << *text;
  EXPECT_TRUE(Validate(c));
  EXPECT_EQ(ImageRegistry(c), "registry.qorvane.io");

  c.Platform.Registry = "mirror";
  auto st = Validate(c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("  - platform.registry invalido: 'mirror': o Docker leria"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace qor::config
