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

// ProxyFor drops the schemes the download client cannot speak; ProxyForAnyScheme keeps them for
// a caller that refuses them itself. Values that do not parse are no proxy for either.
TEST(ProxyForTest, OnlyProxySchemesTheClientSpeaksAreUsed) {
  struct Case {
    std::string proxy_value;
    std::optional<std::string> proxy;
    std::optional<std::string> any_scheme;
  };
  const std::optional<std::string> kDirect;
  for (const auto& c : std::vector<Case>{
           {"http://p:3128", "http://p:3128", "http://p:3128"},
           {"https://p:3129", "https://p:3129", "https://p:3129"},
           {"socks5://p:1080", "socks5://p:1080", "socks5://p:1080"},
           {"socks5h://u:pw@p:1080", "socks5h://u:pw@p:1080", "socks5h://u:pw@p:1080"},
           {"SOCKS5H://p:1080", "socks5h://p:1080", "socks5h://p:1080"},
           {"p:3128", "http://p:3128", "http://p:3128"},
           {"ftp://p:21", kDirect, "ftp://p:21"},
           {"socks4://u:pw@p:1080", kDirect, "socks4://u:pw@p:1080"},
           {"SOCKS://p:1080", kDirect, "socks://p:1080"},
           {"ftp://p:bad", kDirect, kDirect},                   // a scheme that does not parse is not "http://ftp"
           {"http://alice:p#ss@proxy:3128", kDirect, kDirect},  // a raw '#' ends the authority early
       }) {
    const Config config{"", c.proxy_value, ""};
    EXPECT_EQ(ProxyFor(config, "https://store.example/x"), c.proxy) << c.proxy_value;
    EXPECT_EQ(ProxyForAnyScheme(config, "https://store.example/x"), c.any_scheme) << c.proxy_value;
  }
  // The selection rules are the same: no_proxy and loopback still mean a direct connection.
  EXPECT_EQ(ProxyForAnyScheme({"", "ftp://p:21", "store.example"}, "https://store.example/x"), kDirect);
  EXPECT_EQ(ProxyForAnyScheme({"", "ftp://p:21", ""}, "https://127.0.0.1/x"), kDirect);
  EXPECT_EQ(ProxyForAnyScheme({"ftp://p:21", "", ""}, "https://store.example/x"), kDirect);
}

// A range that does not parse must not become "/0", which would send every address direct.
TEST(ProxyForTest, AMalformedRangeMatchesNothing) {
  struct Case {
    std::string no_proxy;
    std::string target;
    bool direct;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/abc", "https://10.1.2.3/", false},
           {"10.0.0.0/", "https://10.1.2.3/", false},
           {"/8", "https://10.1.2.3/", false},
           {"/", "https://10.1.2.3/", false},
           {"10.0.0.0/33", "https://10.1.2.3/", false},
           {"10.0.0.0/-8", "https://10.1.2.3/", false},
           {"10.0.0.0/+8", "https://10.1.2.3/", false},
           {"10.0.0.0/8x", "https://10.1.2.3/", false},
           {"10.0.0.0/0x8", "https://10.1.2.3/", false},
           {"10.0.0.0/4294967304", "https://10.1.2.3/", false},  // 2^32 + 8
           {"10.0.0.0/8/8", "https://10.1.2.3/", false},
           {"10.0.0.0 /8", "https://10.1.2.3/", false},
           {"10.0.0/8", "https://10.1.2.3/", false},
           {"::/129", "https://[2001:db8::1]/", false},
           {"2001:db8::/1000", "https://[2001:db8::1]/", false},
           {"fe80::%1/16", "https://[fe80::1]/", false},
           {"store.example/0", "https://10.1.2.3/", false},
           // Well-formed ranges still match.
           {"10.0.0.0/8", "https://10.1.2.3/", true},
           {"10.0.0.0/08", "https://10.1.2.3/", true},
           {"10.1.2.3/32", "https://10.1.2.3/", true},
           {"10.1.2.3/32", "https://10.1.2.4/", false},
           {"0.0.0.0/0", "https://10.1.2.3/", true},
           {"::/0", "https://[2001:db8::1]/", true},
           {"::/0", "https://10.1.2.3/", false},
           {"2001:db8::/128", "https://[2001:db8::]/", true},
           {"::ffff:10.0.0.0/104", "https://10.1.2.3/", true},
           {"::ffff:10.0.0.0/104", "https://11.1.2.3/", false},
           {"10.0.0.0/abc, 10.1.0.0/16", "https://10.1.2.3/", true},
       }) {
    auto proxy = ProxyFor({"", "http://p:3128", c.no_proxy}, c.target);
    EXPECT_EQ(!proxy.has_value(), c.direct) << "no_proxy=" << c.no_proxy << " target=" << c.target;
  }
}

TEST(RedactUserInfoTest, NoUserInformationIsLeft) {
  struct Case {
    std::string text, redacted;
  };
  for (const auto& c : std::vector<Case>{
           {"Get \"https://u:pw@store.example/x\": failed", "Get \"https://xxxxx@store.example/x\": failed"},
           {"Unsupported proxy syntax in 'http://u:pw@127.0.0.1:99999'",
            "Unsupported proxy syntax in 'http://xxxxx@127.0.0.1:99999'"},
           {"http://u:p'w@h:1' then", "http://xxxxx@h:1' then"},
           {"http://u:p@w@h/path@x", "http://xxxxx@h/path@x"},
           {"socks5h://token@h:1080", "socks5h://xxxxx@h:1080"},
           {"a http://u:1@a and https://v:2@b/", "a http://xxxxx@a and https://xxxxx@b/"},
           {"http://h:1/x?u=a@b#c@d", "http://h:1/x?u=a@b#c@d"},
           {"mail a@b, see https://h/", "mail a@b, see https://h/"},
           {"no url at all", "no url at all"},
           {"ends with ://", "ends with ://"},
       }) {
    EXPECT_EQ(RedactUserInfo(c.text), c.redacted);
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
