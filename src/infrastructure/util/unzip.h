#pragma once

#include <filesystem>
#include <string_view>

#include "commons/xerror/error.h"

namespace tarvelo::util {

// Unpacks a ZIP archive held in memory into dest, replacing whatever dest held. Entries keep
// their permission bits (never setuid, setgid or sticky); a symbolic-link entry becomes a
// plain file holding the link text; an entry whose path leaves dest fails with
// "<path>: illegal file path". On any error dest is removed again, so nothing half-unpacked
// stays behind. Blocking: call it off the loop.
Err UnzipToFolder(std::string_view archive, const std::filesystem::path& dest);

// Lexical clean-up of a slash-separated path: no ".", "..", repeated or trailing slashes.
std::string CleanPath(std::string_view path);

}  // namespace tarvelo::util
