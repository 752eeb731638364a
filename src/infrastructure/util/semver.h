#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/xerror/error.h"

namespace tarvelo::util {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::vector<std::string> build;

  // major.minor.patch[-pre][+build]
  std::string String() const;
};

// Parses text that is exactly a version: no "v" prefix, no white space, no leading zeros.
Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: negative, zero or positive. Build metadata is ignored.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace tarvelo::util
