#include "infrastructure/util/unzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/zip_builder.h"

namespace tarvelo::util {
namespace {

namespace fs = std::filesystem;
using testing::BuildZip;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::TempDir;
using testing::ZipEntry;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

struct UnzipTest : ::testing::Test {
  TempDir dir;
  fs::path dest = fs::path(dir.path()) / "pkg";
  mode_t old_mask = ::umask(022);
  void TearDown() override { ::umask(old_mask); }
};

TEST_F(UnzipTest, UnpacksFoldersFilesAndModes) {
  // Old content is replaced as a whole.
  fs::create_directories(dest / "stale");
  auto archive = BuildZip({
      {"bin/", "", S_IFDIR | 0755},
      {"bin/java", "#!/bin/sh\n", S_IFREG | 0755},
      {"lib/deep/nested/main.jar", "jar", S_IFREG | 0644},
      {"version.txt", "0.9.0", 0},  // made on DOS: no modes
      {"/rooted.txt", "inside", S_IFREG | 0644},
      {"suid", "x", S_IFREG | 04755},
      {"sgid-sticky", "x", S_IFREG | 03777},
      {"link", "/etc/passwd", S_IFLNK | 0777},
  });
  ASSERT_EQ(UnzipToFolder(archive, dest), nullptr);
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_EQ(Read(dest / "bin/java"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(dest / "bin/java") & 07777, 0755u);
  EXPECT_EQ(Read(dest / "lib/deep/nested/main.jar"), "jar");
  EXPECT_EQ(Mode(dest / "lib/deep/nested/main.jar") & 07777, 0644u);
  EXPECT_EQ(Read(dest / "version.txt"), "0.9.0");
  EXPECT_EQ(Mode(dest / "version.txt") & 07777, 0644u);
  EXPECT_EQ(Read(dest / "rooted.txt"), "inside") << "a leading / stays inside the folder";
  EXPECT_EQ(Mode(dest / "suid") & 07777, 0755u) << "never setuid";
  EXPECT_EQ(Mode(dest / "sgid-sticky") & 07777, 0755u) << "never setgid or sticky";
  EXPECT_TRUE(S_ISREG(Mode(dest / "link"))) << "a link entry never becomes a link";
  EXPECT_EQ(Read(dest / "link"), "/etc/passwd");
}

TEST_F(UnzipTest, FailuresLeaveNoFolderBehind) {
  struct Case {
    std::string what;
    std::string archive;
    std::string error_suffix;
  };
  for (const auto& c : std::vector<Case>{
           {"leading ../", BuildZip({{"ok.txt", "x", S_IFREG | 0644}, {"../evil.txt", "x", S_IFREG | 0644}}),
            "/evil.txt: illegal file path"},
           {"../ in the middle", BuildZip({{"a/../../evil.txt", "x", S_IFREG | 0644}}), "/evil.txt: illegal file path"},
           // Shares the folder's name as a prefix: only the "/" after the name tells it apart.
           {"a sibling named like the folder", BuildZip({{"ok.txt", "x", S_IFREG | 0644}, {"../pkgevil/x", "x", 0}}),
            "/pkgevil/x: illegal file path"},
           {"not a zip", "this is not an archive", "Not a zip archive"},
           {"truncated", BuildZip({{"a.txt", std::string(4096, 'a'), S_IFREG | 0644}}).substr(0, 100), ""},
       }) {
    SCOPED_TRACE(c.what);
    Err err = UnzipToFolder(c.archive, dest);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrText(err), EndsWith(c.error_suffix));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "neither the folder, nor its unpacking sibling, nor anything outside";
  }
}

// What an unpack creates follows a stricter file-creation mask, yet a looser one never makes it
// writable by group or others, executables included.
TEST_F(UnzipTest, ModesFollowTheUmaskButAreNeverWritableByOthers) {
  const auto archive = BuildZip({
      {"bin/", "", S_IFDIR | 0777},
      {"bin/java", "#!/bin/sh\n", S_IFREG | 0777},
      {"bin/tool", "x", S_IFREG | 0775},
      {"lib/deep/main.jar", "jar", S_IFREG | 0666},  // its folders are implied
      {"conf/private", "x", S_IFREG | 0600},
      {"dos.txt", "x", 0},
  });
  // Each path with the mode it gets under the mask 022.
  const std::vector<std::pair<std::string, unsigned>> expected{
      {"", 0755},
      {"bin", 0755},
      {"bin/java", 0755},
      {"bin/tool", 0755},
      {"lib", 0755},
      {"lib/deep", 0755},
      {"lib/deep/main.jar", 0644},
      {"conf", 0755},
      {"conf/private", 0600},
      {"dos.txt", 0644},
  };
  for (mode_t mask : {0000, 0002, 0022, 0027, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ::umask(mask);
    ASSERT_EQ(UnzipToFolder(archive, dest), nullptr);
    ::umask(022);
    for (const auto& [path, mode] : expected) {
      EXPECT_EQ(Mode(dest / path) & 07777, mode & ~mask) << path;
      EXPECT_EQ(Mode(dest / path) & 022, 0u) << path;
    }
  }
}

// Archives made on macOS keep Unix modes in the same place as those made on Unix.
TEST_F(UnzipTest, MacOSEntriesKeepTheirModes) {
  constexpr unsigned kMacOS = 19;
  auto archive = BuildZip({
      {"bin/java", "#!/bin/sh\n", S_IFREG | 0755, kMacOS},
      {"lib/main.jar", "jar", S_IFREG | 0640, kMacOS},
  });
  ASSERT_EQ(UnzipToFolder(archive, dest), nullptr);
  EXPECT_EQ(Mode(dest / "bin/java") & 07777, 0755u);
  EXPECT_EQ(Mode(dest / "lib/main.jar") & 07777, 0640u);
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ReplaceTest : UnzipTest {
  fs::path staging = fs::path(dir.path()) / ".pkg.partial";
  const std::string old_archive = BuildZip({{"version.txt", "1", S_IFREG | 0644}, {"old.txt", "old", S_IFREG | 0644}});
  void SetUp() override { ASSERT_EQ(UnzipToFolder(old_archive, dest, "version.txt"), nullptr); }
  void ExpectOldPackage() {
    EXPECT_EQ(Read(dest / "version.txt"), "1");
    EXPECT_EQ(Read(dest / "old.txt"), "old");
    EXPECT_THAT(Listing(dest), ElementsAre("old.txt", "version.txt"));
  }
};

TEST_F(ReplaceTest, AFailureHalfWayKeepsTheOldPackage) {
  struct Case {
    std::string what;
    std::string archive;
  };
  for (const auto& c : std::vector<Case>{
           {"an illegal path after good entries", BuildZip({{"version.txt", "2", S_IFREG | 0644},
                                                            {"a.txt", "a", S_IFREG | 0644},
                                                            {"b/c.txt", "c", S_IFREG | 0644},
                                                            {"../escape", "x", S_IFREG | 0644}})},
           {"a file where a folder must go", BuildZip({{"version.txt", "2", S_IFREG | 0644},
                                                       {"a.txt", "a", S_IFREG | 0644},
                                                       {"a.txt/inner", "x", S_IFREG | 0644}})},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(UnzipToFolder(c.archive, dest, "version.txt"), nullptr);
    ExpectOldPackage();
    EXPECT_FALSE(fs::exists(staging));
  }
}

// The unpacking process dies in the middle of writing a file: the old package stays whole, and
// the next unpack starts afresh from what the crash left.
TEST_F(ReplaceTest, AKilledUnpackKeepsTheOldPackageAndTheNextOneRepairs) {
  const std::string archive = BuildZip({
      {"version.txt", "2", S_IFREG | 0644},  // first in the archive, written last
      {"a.txt", "a", S_IFREG | 0644},
      {"b/c.txt", "c", S_IFREG | 0644},
      {"big.bin", std::string(256 * 1024, 'z'), S_IFREG | 0644},
      {"z.txt", "z", S_IFREG | 0644},
  });
  const fs::path archive_file = fs::path(dir.path()) / "new.zip.bin";
  std::ofstream(archive_file, std::ios::binary) << archive;
  testing::ProcessOptions o;
  o.argv = {FILE_WORK_PROBE, "unzip", archive_file.string(), dest.string(), "version.txt", "65536"};
  auto result = testing::RunProcess(o);
  ASSERT_EQ(result.status, 128 + SIGXFSZ) << result.output;
  ExpectOldPackage();
  // It was killed half-way: the earlier entries are unpacked beside the package, the version
  // file not yet.
  EXPECT_THAT(Listing(staging), ElementsAre("a.txt", "b", "b/c.txt", "big.bin"));

  ASSERT_EQ(UnzipToFolder(archive, dest, "version.txt"), nullptr);
  EXPECT_EQ(Read(dest / "version.txt"), "2");
  EXPECT_EQ(Read(dest / "big.bin").size(), 256u * 1024);
  EXPECT_THAT(Listing(dest), ElementsAre("a.txt", "b", "b/c.txt", "big.bin", "version.txt", "z.txt"));
  EXPECT_FALSE(fs::exists(staging));
  fs::remove(archive_file);
  EXPECT_THAT(Listing(dir.path()),
              ElementsAre("pkg", "pkg/a.txt", "pkg/b", "pkg/b/c.txt", "pkg/big.bin", "pkg/version.txt", "pkg/z.txt"));
}

TEST_F(UnzipTest, AFolderThatCannotBeMadeIsAnError) {
  std::ofstream(fs::path(dir.path()) / "file") << "not a folder";
  Err err = UnzipToFolder(BuildZip({{"a", "x", S_IFREG | 0644}}), fs::path(dir.path()) / "file/pkg");
  EXPECT_NE(err, nullptr);
}

TEST(CleanPathTest, LikeLexicalCleaning) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"a/b/../c", "a/c"},
                                                                         {"/a//b/", "/a/b"},
                                                                         {"../x", "../x"},
                                                                         {"/../x", "/x"},
                                                                         {"a/./b", "a/b"},
                                                                         {"", "."},
                                                                         {"a/..", "."}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace tarvelo::util
