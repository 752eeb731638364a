#include "infrastructure/util/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "commons/xctx/spawn.h"
#include "infrastructure/util/files.h"

namespace tarvelo::util {
namespace fs = std::filesystem;

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

constexpr unsigned kFolderMode = 0777;

Err ZipError(zip_error_t* error) { return xerror::New(std::string("zip: ") + zip_error_strerror(error)); }

// Permission bits of a new file for an entry: those of the Unix mode when the archive was made
// on Unix or macOS (both keep it in the high half of the external attributes), else what a DOS
// archive implies, as CreationMode makes them. Only the bits, so that no entry is setuid,
// setgid or sticky and a symbolic-link entry is written as a plain file.
mode_t EntryMode(zip_t* za, zip_uint64_t index, unsigned mask) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) && (attributes >> 16) != 0) {
    return CreationMode((attributes >> 16) & 0777, mask);
  }
  return CreationMode((attributes & 0x01) ? 0444 : 0666, mask);  // the DOS read-only bit
}

Err WriteEntry(zip_t* za, zip_uint64_t index, const fs::path& target, mode_t mode, unsigned mask) {
  if (Err err = MakeDirs(target.parent_path(), kFolderMode, mask)) return err;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", target, errno);
  xctx::Defer close_fd([&fd] {
    if (fd >= 0) ::close(fd);
  });
  // Exactly the bits worked out, whatever a default ACL of the folder would give.
  if (::fchmod(fd, mode) != 0) return PathError("chmod", target, errno);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(za, index, 0), &zip_fclose);
  if (!entry) return ZipError(zip_get_error(za));
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) return xerror::New(target.string() + ": " + zip_file_strerror(entry.get()));
    if (n == 0) break;
    if (Err err = WriteAll(fd, target, std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return PathError("close", target, errno);
  return nullptr;
}

// Unpacks into staging what belongs in dest: paths are worked out and checked against dest,
// then written at the same place under staging. The entry named last is written after all
// others.
Err Unpack(std::string_view archive, const std::string& dest, const fs::path& staging, std::string_view last,
           unsigned mask) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    Err err = ZipError(&error);
    zip_error_fini(&error);
    return err;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    zip_source_free(source);
    Err err = ZipError(&error);
    zip_error_fini(&error);
    return err;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, &zip_discard);
  const std::string root = dest + "/";
  std::vector<std::pair<zip_uint64_t, fs::path>> deferred;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (!raw_name) return ZipError(zip_get_error(za));
    std::string_view name(raw_name);
    std::string target = CleanPath(dest + "/" + std::string(name));
    if (target.rfind(root, 0) != 0) return xerror::New(target + ": illegal file path");
    const std::string relative = target.substr(root.size());
    // Joined to a rooted path, staging would be dropped; cleaning never yields one, and it
    // stays that way.
    if (relative.empty() || relative.front() == '/') return xerror::New(target + ": illegal file path");
    const fs::path staged = staging / relative;
    if (!name.empty() && name.back() == '/') {
      if (Err err = MakeDirs(staged, kFolderMode, mask)) return err;
      continue;
    }
    if (!last.empty() && relative == last) {
      deferred.emplace_back(index, staged);
      continue;
    }
    if (Err err = WriteEntry(za, index, staged, EntryMode(za, index, mask), mask)) return err;
  }
  for (const auto& [index, staged] : deferred) {
    if (Err err = WriteEntry(za, index, staged, EntryMode(za, index, mask), mask)) return err;
  }
  return nullptr;
}

}  // namespace

namespace {

struct Siblings {
  fs::path clean, parent, staging, old;
};

// The cleaned dest, its parent, and the names beside it that unpacking uses: the unpacking
// folder (a fixed name, so that what a crashed run left is found again) and the name
// ReplaceFolder moves the old tree to.
Siblings SiblingsOf(const fs::path& dest) {
  Siblings s;
  s.clean = CleanPath(dest.string());
  s.parent = s.clean.parent_path();
  if (s.parent.empty()) s.parent = ".";
  s.staging = s.parent / ("." + s.clean.filename().string() + ".partial");
  s.old = s.parent / ("." + s.clean.filename().string() + ".old");
  return s;
}

}  // namespace

void RemoveUnpackLeftovers(const fs::path& dest) {
  const Siblings s = SiblingsOf(dest);
  // remove_all takes a link itself, never what it points to.
  std::error_code ec;
  fs::remove_all(s.staging, ec);
  fs::remove_all(s.old, ec);
}

Err UnzipToFolder(std::string_view archive, const fs::path& dest, std::string_view write_last) {
  const Siblings s = SiblingsOf(dest);
  const unsigned mask = FileCreationMask();
  std::error_code ec;
  fs::remove_all(s.staging, ec);
  if (ec) return xerror::New("remove " + s.staging.string() + ": " + ec.message());
  if (Err err = MakeDirs(s.parent, kFolderMode, mask)) return err;
  if (Err err = MakeDir(s.staging, kFolderMode, mask)) return err;
  Err err = Unpack(archive, s.clean.string(), s.staging, write_last, mask);
  if (!err) err = SyncFileSystem(s.staging);
  if (!err) err = ReplaceFolder(s.staging, s.clean);
  if (err) fs::remove_all(s.staging, ec);
  return err;
}

}  // namespace tarvelo::util
