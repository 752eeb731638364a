// Unpacks each input as an archive into a folder deep inside a private sandbox, then walks the
// sandbox: nothing may appear outside the destination, nothing inside it may be setuid, setgid,
// sticky, or anything but a folder or a plain file, and a failed unpacking leaves no destination.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "infrastructure/util/unzip.h"

namespace fs = std::filesystem;

namespace {

// The destination lies this many folders below the sandbox's top, so that an entry climbing out
// of it by up to this many levels still lands where the walk looks.
constexpr int kDepth = 12;

struct Sandbox {
  fs::path top;
  fs::path dest;
  // The same destination written relative to the working folder, the form the agent uses.
  fs::path relative_dest;
};

[[noreturn]] void Fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "unzip fuzzer: %s: %s\n", what, path.c_str());
  std::abort();
}

// Made once and never destroyed, so that the exit handler can still remove it.
const Sandbox& TheSandbox() {
  static const Sandbox* sandbox = [] {
    // Memory-backed when possible: every input creates and removes files.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string name = std::string(base ? base : "/tmp") + "/tarvelo-fuzz-unzip-XXXXXX";
    if (!::mkdtemp(name.data())) Fail("mkdtemp", name);
    auto* s = new Sandbox;
    s->top = name;
    fs::path deep = s->top;
    for (int i = 0; i < kDepth; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    s->dest = deep / "dest";
    s->relative_dest = fs::relative(s->dest);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(TheSandbox().top, ec);
    });
    return s;
  }();
  return *sandbox;
}

bool Within(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

void CheckSandbox(const Sandbox& s) {
  const std::string dest = s.dest.string();
  std::error_code ec;
  fs::recursive_directory_iterator it(s.top, ec), end;
  if (ec) Fail("cannot walk the sandbox", s.top);
  for (; it != end; it.increment(ec)) {
    if (ec) Fail("cannot walk the sandbox", s.top);
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Fail("lstat failed", path);
    if (path == dest || Within(path, dest)) {
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) Fail("neither a folder nor a plain file", path);
      if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) Fail("setuid, setgid or sticky", path);
    } else if (!Within(dest, path)) {
      Fail("written outside the destination", path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& s = TheSandbox();
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  // Both forms of the destination, chosen by the input so that a crash reproduces.
  const fs::path& dest = size % 2 ? s.relative_dest : s.dest;
  tarvelo::Err err = tarvelo::util::UnzipToFolder(archive, dest);
  CheckSandbox(s);
  struct stat st {};
  const bool exists = ::lstat(s.dest.c_str(), &st) == 0;
  if (err && exists) Fail("a failed unpacking left the destination", s.dest);
  if (!err && !(exists && S_ISDIR(st.st_mode))) Fail("a successful unpacking left no destination folder", s.dest);
  std::error_code ec;
  fs::remove_all(s.dest, ec);
  if (ec) Fail("cannot clean the destination", s.dest);
  return 0;
}
