// File work done in a child process, so that tests can kill it half-way or run it as another
// user:
//   file_work_probe unzip ARCHIVE DEST WRITE_LAST MAX_FILE_BYTES
//     unpacks with every file limited to MAX_FILE_BYTES: a larger one kills the process
//     (SIGXFSZ) in the middle of writing it.
//   file_work_probe provider-home PACKAGE_FOLDER
//     prints the provider home made for the package folder, or the error.
//   file_work_probe write-file PATH TEXT
//     writes TEXT to PATH (mode 0644) and prints "ok" or the error.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "infrastructure/corvik/provider_home.h"
#include "infrastructure/util/files.h"
#include "infrastructure/util/unzip.h"

namespace {

int Unzip(char** argv) {
  auto archive = tarvelo::util::ReadFile(argv[2]);
  if (!archive) return 2;
  const rlim_t limit = std::stoull(argv[5]);
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct rlimit fsize {
    limit, limit
  };
  ::setrlimit(RLIMIT_FSIZE, &fsize);
  std::signal(SIGXFSZ, SIG_DFL);
  auto err = tarvelo::util::UnzipToFolder(*archive, argv[3], argv[4]);
  std::printf("%s\n", err ? err->Text().c_str() : "ok");
  return err ? 1 : 0;
}

int ProviderHome(char** argv) {
  tarvelo::asio::io_context io;
  tarvelo::Result<std::string> home;
  tarvelo::asio::co_spawn(io, tarvelo::corvik::PrepareProviderHome(argv[2]),
                          [&](std::exception_ptr, tarvelo::Result<std::string> r) { home = std::move(r); });
  io.run();
  std::printf("%s\n", home ? home->c_str() : home.error()->Text().c_str());
  return home ? 0 : 1;
}

int WriteFile(char** argv) {
  auto err = tarvelo::util::WriteFile(argv[2], argv[3], 0644);
  std::printf("%s\n", err ? err->Text().c_str() : "ok");
  return err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "unzip" && argc == 6) return Unzip(argv);
  if (what == "provider-home" && argc == 3) return ProviderHome(argv);
  if (what == "write-file" && argc == 4) return WriteFile(argv);
  return 2;
}
