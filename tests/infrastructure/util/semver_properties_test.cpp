#include <gtest/gtest.h>

#include "infrastructure/util/properties.h"
#include "infrastructure/util/semver.h"

namespace tarvelo::util {
namespace {

TEST(SemVerTest, ParsesOnlyExactVersions) {
  for (const char* ok : {"0.0.0", "1.3.13", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                         "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001", "1.0.0-x-y-z.--"}) {
    auto v = ParseSemVer(ok);
    ASSERT_TRUE(v.ok()) << ok;
    EXPECT_EQ(v->String(), ok);
  }
  for (const char* bad :
       {"", "1.3.13\n", " 1.3.13", "v1.3.13", "1.3", "1.3.13.1", "01.3.13", "1.03.13", "1.3.013", "1.0.0-", "1.0.0-01",
        "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "1.0.0-é", "a.b.c", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemVer(bad).ok()) << '"' << bad << '"';
  }
}

TEST(SemVerTest, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::vector<std::string> ordered = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                            "1.3.13",       "1.3.14",        "1.10.0",           "2.0.0"};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = *ParseSemVer(ordered[i]);
    auto b = *ParseSemVer(ordered[i + 1]);
    EXPECT_LT(Compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(Compare(b, a), 0);
  }
  EXPECT_EQ(Compare(*ParseSemVer("1.3.13+build.7"), *ParseSemVer("1.3.13")), 0) << "build parts are ignored";
}

TEST(PropertiesTest, ReadsJavaSyntax) {
  struct Case {
    std::string text, key, value;
  };
  for (const auto& c : std::vector<Case>{
           {"OrvaJCEProv=1.4.3", "OrvaJCEProv", "1.4.3"},
           {"OrvaJCEProv = 1.4.3\n", "OrvaJCEProv", "1.4.3"},
           {"OrvaJCEProv:1.4.3", "OrvaJCEProv", "1.4.3"},
           {"OrvaJCEProv 1.4.3", "OrvaJCEProv", "1.4.3"},
           {"  OrvaJCEProv\t=\t1.4.3", "OrvaJCEProv", "1.4.3"},
           {"# comment\n! other\n\nOrvaJCEProv=1.4.3\r\n", "OrvaJCEProv", "1.4.3"},
           {"OrvaJCEProv=1.0.0\nOrvaJCEProv=1.4.3", "OrvaJCEProv", "1.4.3"},
           {"OrvaJCEProv=1.4.\\\n    3", "OrvaJCEProv", "1.4.3"},
           {"Orva\\u004aCEProv=1.4.3", "OrvaJCEProv", "1.4.3"},
           {"key\\ with\\ blanks=v", "key with blanks", "v"},
           {"key\\=x=v", "key=x", "v"},
           {"k=tab\\there", "k", "tab\there"},
           {"k=\\u0416\\u0436", "k", "Жж"},
           {"k=Жж", "k", "Жж"},
           {"k=\\uD83D\\uDE00", "k", "\xF0\x9F\x98\x80"},
           {"k=a\\\\", "k", "a\\"},
           {"k=", "k", ""},
           {"k", "k", ""},
           {"k=trailing  ", "k", "trailing  "},
       }) {
    auto props = ParseProperties(c.text);
    auto it = props.find(c.key);
    ASSERT_NE(it, props.end()) << c.text;
    EXPECT_EQ(it->second, c.value) << c.text;
  }
  EXPECT_TRUE(ParseProperties("# only = a comment\n").empty());
}

}  // namespace
}  // namespace tarvelo::util
