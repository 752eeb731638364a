#pragma once

#include <string>
#include <vector>

namespace tarvelo::testing {

// Builds ZIP archives in memory with whatever names and modes a test needs.
struct ZipEntry {
  std::string name;  // a trailing "/" makes a directory entry
  std::string content;
  unsigned mode = 0;  // full Unix mode (type and permission bits); 0: a DOS entry without modes
};

std::string BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace tarvelo::testing
