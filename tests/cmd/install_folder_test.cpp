#include "cmd/agent/install_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace tarvelo::cmd {
namespace {

namespace fs = std::filesystem;

TEST(InstallFolderTest, ComesFromTheEnvironment) {
  EXPECT_EQ(InstallFolder("/opt/t", "/home/u"), fs::path("/opt/t"));
  EXPECT_EQ(InstallFolder(nullptr, "/home/u"), fs::path("/home/u/.tarvelo-agent"));
  // Set but empty: the working folder, not the home folder.
  EXPECT_TRUE(SameFolder(InstallFolder("", "/home/u"), fs::current_path()));
  EXPECT_FALSE(SameFolder(InstallFolder("", "/home/u"), "/home/u/.tarvelo-agent"));
}

TEST(InstallFolderTest, LowerCaseByUnicode) {
  struct Case {
    std::string text, lower;
  };
  const std::vector<Case> cases = {
      {"/HOME/User/.Tarvelo-Agent", "/home/user/.tarvelo-agent"},
      {"/home/ПОЛЬЗОВАТЕЛЬ/Ёлка", "/home/пользователь/ёлка"},
      {"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмнопрстуфхцчшщъыьэюя"},
      {"ЀЁЂЃЄЅІЇЈЉЊЋЌЍЎЏ", "ѐёђѓєѕіїјљњћќѝўџ"},  // Serbian, Ukrainian, Belarusian ...
      {"ѢѲҐҒӀӁӐӸԐ", "ѣѳґғӏӂӑӹԑ"},
      {"ΑΒΓΩΆΈΊΌΎΏΪΫ", "αβγωάέίόύώϊϋ"},
      {"ÀÉÎÕÜÞ×ß", "àéîõüþ×ß"},  // the sign and the sharp s stay
      {"ĀĆĐĹŁŃŒŠŸŹŽİ", "āćđĺłńœšÿźži"},
      // Three- and four-byte letters, some of which lower to fewer bytes.
      {"NGUYỄN ẞ ԱԲ ＡＢ \u212A \u2126", "nguyễn ß աբ ａｂ k ω"},
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},
      // Already lower, or no case at all: unchanged.
      {"ёłωя日本語🙂", "ёłωя日本語🙂"},
      // Bytes that are not UTF-8 stay as they are, and do not swallow the next letter:
      // a lead byte without its follower, an overlong form, an encoded surrogate.
      {"\xD0\x41\xFF\xC3",
       "\xD0"
       "a\xFF\xC3"},
      {"\xC1\x81\xE0\x80\x81\xED\xA0\x80Z", "\xC1\x81\xE0\x80\x81\xED\xA0\x80z"},
      {"\xE2\x82\xAC\xD0\x90", "\xE2\x82\xAC\xD0\xB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LowerUtf8(c.text), c.lower);
  }
}

TEST(InstallFolderTest, SpellingsOfOneFolder) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    fs::path a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/home/u/.tarvelo-agent", "/home/u/.tarvelo-agent", true},
      {"/home/u/.tarvelo-agent/", "/home/u/.tarvelo-agent", true},
      {"/home/u/./x/../.tarvelo-agent", "/home/u/.tarvelo-agent", true},
      {"/HOME/U/.TARVELO-AGENT", "/home/u/.tarvelo-agent", true},
      {"/home/Иван/.tarvelo-agent", "/home/ИВАН/.tarvelo-agent", true},
      {"/home/иван/.tarvelo-agent", "/home/ИВАНА/.tarvelo-agent", false},
      {"/home/u/.tarvelo-agent", "/home/u/.tarvelo-agent2", false},
      {"/home/u/.tarvelo-agent", "/home/u", false},
      {"rel", cwd + "/REL", true},
      {".", cwd, true},
      {"..", fs::current_path().parent_path(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
    EXPECT_EQ(SameFolder(c.a, c.b), c.same);
  }
}

TEST(InstallFolderTest, AFolderReachedThroughASymbolicLinkIsTheSame) {
  const fs::path root = fs::temp_directory_path() / ("install-folder-test-" + std::to_string(::getpid()));
  fs::create_directories(root / "real");
  fs::create_directories(root / "other");
  fs::create_symlink(root / "real", root / "link");
  struct Case {
    fs::path a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {root / "link", root / "real", true},
      {root / "link/", root / "real", true},
      {root / "link", root / "other", false},
      {root / "link", root / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.string() + " vs " + c.b.string());
    EXPECT_EQ(SameFolder(c.a, c.b), c.same);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarvelo::cmd
