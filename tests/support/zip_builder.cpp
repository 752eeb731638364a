#include "support/zip_builder.h"

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace tarvelo::testing {

std::string BuildZip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  std::string path = dir.path() + "/a.zip";
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    auto opsys = static_cast<zip_uint8_t>(e.made_by.value_or(e.mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS));
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, opsys, e.mode << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarvelo::testing
