#pragma once

#include <filesystem>
#include <string_view>

#include "commons/xerror/error.h"

namespace tarvelo::util {

// Unpacks a ZIP archive held in memory into dest, replacing whatever dest held. The archive is
// unpacked into a sibling folder, flushed, and swapped into place, so dest holds the old tree
// whole or the new one whole, even across a crash; a sibling left by a crashed run is removed
// by the next. The file named write_last (relative to dest) is written after every other one.
// Files keep their entry's permission bits, folders get 0777, both as CreationMode makes them:
// reduced by the file-creation mask, never group- or world-writable, never setuid, setgid or
// sticky. A symbolic-link entry
// becomes a plain file holding the link text; an entry whose path leaves dest fails with
// "<path>: illegal file path". On any error dest keeps what it held. Blocking: call it off the
// loop.
Err UnzipToFolder(std::string_view archive, const std::filesystem::path& dest, std::string_view write_last = {});

// Removes what an unpack into dest that was cut short can leave beside dest (the unpacking
// sibling, the old tree moved aside), as far as it can; dest itself is left alone. Blocking.
void RemoveUnpackLeftovers(const std::filesystem::path& dest);

// Lexical clean-up of a slash-separated path: no ".", "..", repeated or trailing slashes.
std::string CleanPath(std::string_view path);

}  // namespace tarvelo::util
