#include "platform/check_proxy.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxyFor, ChoosesTheProxyOrTheDirectWay) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host;  // requested, port 443
    std::string want;  // the proxy shown, or "" for direct
  };
  const Case cases[] = {
      {"none set", {}, "registry.example.com", ""},
      {"empty", {{"HTTPS_PROXY", ""}}, "registry.example.com", ""},
      {"upper case", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "registry.example.com", "http://proxy.corp:3128"},
      {"lower case", {{"https_proxy", "proxy.corp:8080"}}, "registry.example.com", "http://proxy.corp:8080"},
      {"default port", {{"HTTPS_PROXY", "http://proxy.corp"}}, "r.example.com", "http://proxy.corp:80"},
      {"credentials masked",
       {{"HTTPS_PROXY", "http://ana:p%40ss@proxy.corp:3128/"}},
       "r.example.com",
       "http://********:********@proxy.corp:3128"},
      {"IPv6 proxy", {{"HTTPS_PROXY", "http://[fd00::1]:3128"}}, "r.example.com", "http://[fd00::1]:3128"},
      {"no_proxy star", {{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "*"}}, "r.example.com", ""},
      {"no_proxy domain", {{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "localhost, example.com"}}, "r.example.com", ""},
      {"no_proxy dotted domain", {{"HTTPS_PROXY", "proxy:3128"}, {"no_proxy", ".example.com"}}, "example.com", ""},
      {"no_proxy is no suffix of a word",
       {{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "ample.com"}},
       "r.example.com",
       "http://proxy:3128"},
      {"no_proxy other port",
       {{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "r.example.com:5000"}},
       "r.example.com",
       "http://proxy:3128"},
      {"no_proxy same port", {{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "R.Example.com:443"}}, "r.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ProxyFor(c.host, 443, Env(c.env));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->has_value() ? (*p)->shown : "", c.want);
  }
}

TEST(ProxyFor, ReadsCredentialsAndRefusesWhatItCannotUse) {
  auto p = ProxyFor("r.example.com", 443, Env({{"HTTPS_PROXY", "http://ana:p%40ss@proxy.corp:3128"}}));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy.corp");
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->user, "ana");
  EXPECT_EQ((*p)->password, "p@ss");

  for (const char* bad :
       {"https://ana:secret@proxy.corp:3128", "socks5://proxy:1080", "http://proxy:99999", "http://:3128"}) {
    auto r = ProxyFor("r.example.com", 443, Env({{"HTTPS_PROXY", bad}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qor::platform
