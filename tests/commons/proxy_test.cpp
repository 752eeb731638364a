#include "commons/xproxy/proxy.h"

#include <gtest/gtest.h>

namespace tarvelo::xproxy {
namespace {

TEST(ProxyForTest, FollowsTheEnvironmentConventions) {
  struct Case {
    Config config;
    std::string target;
    std::optional<std::string> proxy;
  };
  const std::optional<std::string> kDirect;
  for (const auto& c : std::vector<Case>{
           {{"http://p:3128", "http://sp:3128", ""}, "https://store.example/x", "http://sp:3128"},
           {{"http://p:3128", "http://sp:3128", ""}, "http://store.example/x", "http://p:3128"},
           {{"http://p:3128", "", ""}, "https://store.example/x", kDirect},  // no fallback
           {{"", "p:3128", ""}, "https://store.example", "http://p:3128"},
           {{"", "http://u:pw@p:3128", ""}, "wss://sign.example", kDirect},  // only http and https targets
           {{"", "http://p:3128", ""}, "https://localhost:8443/", kDirect},
           {{"", "http://p:3128", ""}, "https://127.0.0.5/", kDirect},
           {{"", "http://p:3128", ""}, "https://[::1]:443/", kDirect},
           {{"", "http://p:3128", "*"}, "https://store.example", kDirect},
           {{"", "http://p:3128", "store.example"}, "https://store.example", kDirect},
           {{"", "http://p:3128", "store.example"}, "https://a.store.example", kDirect},
           {{"", "http://p:3128", ".store.example"}, "https://store.example", "http://p:3128"},
           {{"", "http://p:3128", "*.store.example"}, "https://a.store.example", kDirect},
           {{"", "http://p:3128", "tore.example"}, "https://store.example", "http://p:3128"},
           {{"", "http://p:3128", " other.example , Store.Example "}, "https://store.example", kDirect},
           {{"", "http://p:3128", "store.example:8443"}, "https://store.example", "http://p:3128"},
           {{"", "http://p:3128", "store.example:443"}, "https://store.example", kDirect},
           {{"", "http://p:3128", "10.0.0.0/8"}, "https://10.1.2.3/", kDirect},
           {{"", "http://p:3128", "10.0.0.0/8"}, "https://11.1.2.3/", "http://p:3128"},
           {{"", "http://p:3128", "192.0.2.7"}, "https://192.0.2.7:8443/", kDirect},
           {{"", "http://p:3128", "2001:db8::/32"}, "https://[2001:db8::1]/", kDirect},
       }) {
    EXPECT_EQ(ProxyFor(c.config, c.target), c.proxy)
        << c.target << " http=" << c.config.http_proxy << " https=" << c.config.https_proxy
        << " no=" << c.config.no_proxy;
  }
}

TEST(ProxyForTest, UpperCaseWinsWhenSetAndNotEmpty) {
  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", "http://lower:1", 1);
  ::setenv("HTTP_PROXY", "http://upper:2", 1);
  ::setenv("http_proxy", "http://lower:2", 1);
  ::setenv("NO_PROXY", "a.example", 1);
  auto c = Config::FromEnvironment();
  EXPECT_EQ(c.https_proxy, "http://lower:1");
  EXPECT_EQ(c.http_proxy, "http://upper:2");
  EXPECT_EQ(c.no_proxy, "a.example");
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY"}) ::unsetenv(v);
}

}  // namespace
}  // namespace tarvelo::xproxy
