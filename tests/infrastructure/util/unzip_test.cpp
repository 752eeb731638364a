#include "infrastructure/util/unzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/zip_builder.h"

namespace tarvelo::util {
namespace {

namespace fs = std::filesystem;
using testing::BuildZip;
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
           {"not a zip", "this is not an archive", "Not a zip archive"},
           {"truncated", BuildZip({{"a.txt", std::string(4096, 'a'), S_IFREG | 0644}}).substr(0, 100), ""},
       }) {
    SCOPED_TRACE(c.what);
    Err err = UnzipToFolder(c.archive, dest);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrText(err), EndsWith(c.error_suffix));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "evil.txt"));
  }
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
