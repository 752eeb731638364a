#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvelo::cmd {

// The install folder: tarvelo_home (OVK_TARVELO_HOME) whenever it is set, an empty value
// meaning the working folder; else user_home followed by ".tarvelo-agent".
std::filesystem::path InstallFolder(const char* tarvelo_home, const char* user_home);

// Lower case of UTF-8 text, letter by letter, by the simple mappings of Unicode (a home
// folder may well be named in Russian). Bytes that are not UTF-8 are kept as they are.
std::string LowerUtf8(std::string_view text);

// Whether two spellings name the same folder: both made absolute against the working folder,
// "." and ".." and a trailing separator dropped, then compared ignoring letter case; or, when
// both exist, the same folder reached through symbolic links.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tarvelo::cmd
