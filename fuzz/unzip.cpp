// Unpacks each input as an archive into a folder deep inside a private sandbox, then walks the
// sandbox: nothing may appear outside the destination, nothing inside it may be setuid, setgid,
// sticky, or anything but a folder or a plain file, and a failed unpacking leaves no destination.
//
// An input that starts with "PK" is the archive itself. Any other input describes entries from
// which a well-formed archive is built, so that mutations reach names and modes instead of
// dying in the archive's own checks: per entry a byte whose low bit says "made on Unix", the
// 16-bit mode (big-endian), a length byte and the name, a length byte and the content.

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

void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffff;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A stored (uncompressed) archive of the entries the input describes.
std::string BuildArchive(std::string_view in) {
  std::string local, central;
  unsigned count = 0;
  auto take = [&in](size_t n) {
    std::string_view part = in.substr(0, n);
    in.remove_prefix(part.size());
    return part;
  };
  auto byte = [&take] {
    auto b = take(1);
    return b.empty() ? 0u : static_cast<unsigned char>(b[0]);
  };
  while (!in.empty() && count < 0xffff) {
    const bool unix_made = byte() & 1;
    const unsigned mode = byte() << 8 | byte();
    const std::string_view name = take(byte());
    const std::string_view content = take(byte());
    const std::uint32_t crc = Crc32(content);
    const auto offset = static_cast<std::uint32_t>(local.size());
    auto common = [&](std::string& out) {
      Put16(out, 20);    // version needed
      Put16(out, 0);     // flags
      Put16(out, 0);     // stored
      Put16(out, 0);     // time
      Put16(out, 0x21);  // date: 1980-01-01
      Put32(out, crc);
      Put32(out, static_cast<std::uint32_t>(content.size()));
      Put32(out, static_cast<std::uint32_t>(content.size()));
      Put16(out, static_cast<unsigned>(name.size()));
      Put16(out, 0);  // extra field
    };
    Put32(local, 0x04034b50);
    common(local);
    local += name;
    local += content;
    Put32(central, 0x02014b50);
    Put16(central, (unix_made ? 3u << 8 : 0u) | 20);
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, static_cast<std::uint32_t>(mode) << 16 | (mode & 0xff));
    Put32(central, offset);
    central += name;
    ++count;
  }
  std::string archive = local + central;
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  Put16(archive, count);
  Put16(archive, count);
  Put32(archive, static_cast<std::uint32_t>(central.size()));
  Put32(archive, static_cast<std::uint32_t>(local.size()));
  Put16(archive, 0);
  return archive;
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
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string archive = input.substr(0, 2) == "PK" ? std::string(input) : BuildArchive(input);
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
