#include "infrastructure/corvik/provider_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/loop.h"
#include "support/process.h"

namespace tarvelo::corvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RunFor;
using testing::TempDir;

const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";

struct ProviderHomeTest : ::testing::Test {
  asio::io_context io;
  TempDir work;
  TempDir tmp;
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  fs::path Package(const std::string& parent, const std::string& sha1 = kSha1) {
    fs::path folder = fs::path(work.path()) / parent / "orvajceprov";
    fs::create_directories(folder / "lib");
    std::ofstream(folder / "orvajceprov.jar") << "jar";
    std::ofstream(folder / "lib/extra.jar") << "extra";
    std::ofstream(folder / "sha1") << sha1;
    return folder;
  }
  // Where this user's copy of a package goes.
  fs::path Copy(const std::string& sha1 = kSha1) {
    return fs::path(tmp.path()) / ("orvajceprov-" + std::to_string(::geteuid()) + "-" + sha1);
  }
  Result<std::string> Home(const fs::path& folder) {
    auto r = RunFor(io, PrepareProviderHome(folder));
    return r ? *r : Result<std::string>(xerror::New("did not finish"));
  }
};

TEST_F(ProviderHomeTest, AnAsciiPathIsTheHome) {
  auto folder = Package("ascii", "not read at all");
  auto home = Home(folder);
  ASSERT_TRUE(home.ok()) << ErrText(home.error());
  EXPECT_EQ(*home, folder.string());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ProviderHomeTest, ANonAsciiPathGetsAPrivateCopyThatIsReused) {
  auto folder = Package("Агент");
  auto home = Home(folder);
  ASSERT_TRUE(home.ok()) << ErrText(home.error());
  const fs::path copy = Copy();
  EXPECT_EQ(*home, copy.string());
  EXPECT_TRUE(fs::exists(copy / "lib/extra.jar"));
  struct stat st {};
  ::lstat(copy.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(folder / "orvajceprov.jar") << "changed";
  home = Home(folder);
  ASSERT_TRUE(home.ok());
  std::ifstream in(copy / "orvajceprov.jar");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "jar") << "an existing copy is used as it is";
}

TEST_F(ProviderHomeTest, BadInputs) {
  struct Case {
    std::string sha1;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {kSha1 + "\n", "invalid data in sha1 of OrvaJCEProv"},
           {kSha1.substr(1), "invalid data in sha1 of OrvaJCEProv"},
           {"../../../../../../../../../../../../etc", "invalid data in sha1 of OrvaJCEProv"},
       }) {
    EXPECT_EQ(ErrText(Home(Package("Агент", c.sha1)).error()), c.error) << c.sha1;
  }
  auto folder = Package("Агент");
  fs::remove(folder / "sha1");
  EXPECT_THAT(ErrText(Home(folder).error()), ::testing::StartsWith("can't get sha1 of OrvaJCEProv: open "));

  fs::create_directories(tmp.path() + "/Темп");
  ::setenv("TMPDIR", (tmp.path() + "/Темп").c_str(), 1);
  EXPECT_EQ(ErrText(Home(Package("Агент")).error()), "can't find safe tmp folder for OrvaJCEProv");
}

// The copy's folder name is predictable and the service loads every jar in it: a name (or its
// unpacking sibling) that someone else holds, or may write to, is never used, never cleared and
// never followed, and yet the service gets a home: a fresh folder of this user alone.
TEST_F(ProviderHomeTest, AnUntrustedNameGetsAFreshPrivateCopy) {
  auto folder = Package("Агент");
  const fs::path copy = Copy();
  const fs::path partial = copy.string() + ".partial";
  const fs::path elsewhere = fs::path(tmp.path()) / "elsewhere";
  struct Case {
    std::string what;
    fs::path at;
    enum { kLink, kOpenFolder, kFile, kForeignFolder } kind;
  };
  std::vector<Case> cases{
      {"a link at the name", copy, Case::kLink},
      {"a folder open to others at the name", copy, Case::kOpenFolder},
      {"a file at the name", copy, Case::kFile},
      {"a link as the sibling", partial, Case::kLink},
      {"a folder open to others as the sibling", partial, Case::kOpenFolder},
      {"a file as the sibling", partial, Case::kFile},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder at the name", copy, Case::kForeignFolder});
    cases.push_back({"another user's folder as the sibling", partial, Case::kForeignFolder});
  }
  auto fresh_copies = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(copy.filename().string() + "-", 0) == 0) found.push_back(e.path());
    }
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    fs::create_directory(elsewhere);
    switch (c.kind) {
      case Case::kLink: fs::create_directory_symlink(elsewhere, c.at); break;
      case Case::kFile: std::ofstream(c.at) << "x"; break;
      case Case::kOpenFolder:
      case Case::kForeignFolder:
        fs::create_directory(c.at);
        std::ofstream(c.at / "planted.jar") << "x";
        ::chmod(c.at.c_str(), c.kind == Case::kOpenFolder ? 0777 : 0755);
        if (c.kind == Case::kForeignFolder) {
          ASSERT_EQ(::chown(c.at.c_str(), 65534, 65534), 0);
        }
        break;
    }
    for (int run = 0; run < 2; ++run) {
      auto home = Home(folder);
      ASSERT_TRUE(home.ok()) << ErrText(home.error());
      EXPECT_NE(*home, copy.string());
      EXPECT_THAT(fresh_copies(), ::testing::ElementsAre(fs::path(*home))) << "earlier fresh copies are removed";
      EXPECT_EQ(fs::path(*home).filename().string().size(), copy.filename().string().size() + 7);
      struct stat st {};
      ASSERT_EQ(::lstat(home->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      std::ifstream in(fs::path(*home) / "orvajceprov.jar");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "jar");
      EXPECT_TRUE(fs::exists(fs::path(*home) / "lib/extra.jar"));
      EXPECT_FALSE(fs::exists(fs::path(*home) / "planted.jar"));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a link is never followed";
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.at))) << "what another holds is never cleared";
    if (c.kind == Case::kOpenFolder || c.kind == Case::kForeignFolder) {
      EXPECT_TRUE(fs::exists(c.at / "planted.jar"));
    }
    if (c.at == partial) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    }
  }
}

// A copy is complete whenever it exists: it is made beside its place and renamed there. What a
// crashed copy left is cleared by the next one, as long as it is this user's own.
TEST_F(ProviderHomeTest, ACopyLeftHalfDoneIsRedone) {
  auto folder = Package("Агент");
  const fs::path partial = Copy().string() + ".partial";
  fs::create_directory(partial);
  ::chmod(partial.c_str(), 0700);
  std::ofstream(partial / "orvajceprov.jar") << "ja";  // cut short
  auto home = Home(folder);
  ASSERT_TRUE(home.ok()) << ErrText(home.error());
  EXPECT_EQ(*home, Copy().string());
  std::ifstream in(Copy() / "orvajceprov.jar");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "jar");
  EXPECT_TRUE(fs::exists(Copy() / "lib/extra.jar"));
  EXPECT_FALSE(fs::exists(partial));
}

// Two users of one machine share the temporary folder; each gets a copy of its own.
TEST_F(ProviderHomeTest, EachUserGetsItsOwnCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  auto folder = Package("Агент");
  for (fs::path p = folder; p != fs::path(work.path()).parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(folder))
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  ::chmod(tmp.path().c_str(), 01777);
  // The probe is copied where "nobody" may run it, whatever the build folder's permissions.
  TempDir tools;
  ::chmod(tools.path().c_str(), 0755);
  const fs::path probe = fs::path(tools.path()) / "probe";
  fs::copy_file(FILE_WORK_PROBE, probe);
  ::chmod(probe.c_str(), 0755);

  auto mine = Home(folder);
  ASSERT_TRUE(mine.ok()) << ErrText(mine.error());
  testing::ProcessOptions o;
  o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            probe.string(),     "provider-home", folder.string()};
  o.env_set = {{"TMPDIR", tmp.path()}};
  auto theirs = testing::RunProcess(o);
  ASSERT_EQ(theirs.status, 0) << theirs.output;
  const std::string their_home = theirs.output.substr(0, theirs.output.find('\n'));
  EXPECT_NE(their_home, *mine);
  struct stat st {};
  ASSERT_EQ(::lstat(their_home.c_str(), &st), 0) << their_home;
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::exists(fs::path(their_home) / "lib/extra.jar"));
  // And each finds its own again.
  EXPECT_EQ(testing::RunProcess(o).output, theirs.output);
  EXPECT_EQ(Home(folder).value(), *mine);
}

}  // namespace
}  // namespace tarvelo::corvik
