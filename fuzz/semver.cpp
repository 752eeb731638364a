// Parses up to three versions, one a line. A version's text is the input itself (the reading is
// strict, so only the canonical form parses) and parses to an equal version; comparison is a
// total order that ignores build parts and ranks a pre-release below its release.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/util/semver.h"

namespace {

using tarvelo::util::Compare;
using tarvelo::util::SemVer;

[[noreturn]] void Fail(const char* what, const SemVer& a, const SemVer& b) {
  std::fprintf(stderr, "semver fuzzer: %s: \"%s\" \"%s\"\n", what, a.String().c_str(), b.String().c_str());
  std::abort();
}

int Sign(int x) { return (x > 0) - (x < 0); }

bool Same(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<SemVer> versions;
  for (int n = 0; n < 3; ++n) {
    auto eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    auto parsed = tarvelo::util::ParseSemVer(line);
    if (parsed) {
      const SemVer& v = *parsed;
      const std::string text = v.String();
      if (text != line) Fail("the text is not the input", v, v);
      auto again = tarvelo::util::ParseSemVer(text);
      if (!again) Fail("the text does not parse", v, v);
      if (!Same(*again, v) || Compare(*again, v) != 0) Fail("the text parses to another version", v, *again);
      SemVer bare = v;
      bare.build.clear();
      if (Compare(bare, v) != 0 || Compare(v, bare) != 0) Fail("the build part counts", v, bare);
      if (!v.pre.empty()) {
        SemVer release = bare;
        release.pre.clear();
        if (Compare(v, release) >= 0 || Compare(release, v) <= 0) Fail("a pre-release is not below", v, release);
      }
      versions.push_back(v);
    }
    if (eol == std::string_view::npos) break;
    input.remove_prefix(eol + 1);
  }

  for (const SemVer& a : versions) {
    for (const SemVer& b : versions) {
      const int ab = Sign(Compare(a, b));
      if (ab != -Sign(Compare(b, a))) Fail("not antisymmetric", a, b);
      for (const SemVer& c : versions) {
        const int bc = Sign(Compare(b, c)), ac = Sign(Compare(a, c));
        if (ab <= 0 && bc <= 0 && ac > 0) Fail("not transitive", a, c);
        if (ab == 0 && ac != bc) Fail("equal versions compare differently", a, b);
      }
    }
  }
  return 0;
}
