#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::testing {

// Builds ZIP archives in memory with whatever names and modes a test needs.
struct ZipEntry {
  std::string name;  // a trailing "/" makes a directory entry
  std::string content;
  unsigned mode = 0;  // full Unix mode (type and permission bits); 0: a DOS entry without modes
  // The "made by" system of the entry (3 Unix, 19 macOS); by default Unix with a mode, else DOS.
  std::optional<unsigned> made_by;
};

std::string BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace tarvelo::testing
