#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commons/xerror/error.h"

namespace tarvelo::util {

// The permission bits the agent may give what it creates: mode without group or other write and
// without setuid, setgid or sticky.
unsigned SafeMode(unsigned mode);

// The process's file-creation mask, read without changing it (another thread may be creating
// files at that moment); 022 when it cannot be read.
unsigned FileCreationMask();

// The mode a new file or folder gets: SafeMode(mode) reduced by mask. A stricter mask makes it
// stricter; a looser one (000, 002) never makes it group- or world-writable. It is set
// explicitly after creation, so a default ACL of the parent cannot widen it either.
unsigned CreationMode(unsigned mode, unsigned mask);

// Makes dir and its missing parents; each folder made here gets CreationMode(mode, mask).
Err MakeDirs(const std::filesystem::path& dir, unsigned mode, unsigned mask = FileCreationMask());

// Makes the one folder dir with CreationMode(mode, mask); an existing dir is an error (EEXIST).
Err MakeDir(const std::filesystem::path& dir, unsigned mode, unsigned mask = FileCreationMask());

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes all of data to fd; a failure names path.
Err WriteAll(int fd, const std::filesystem::path& path, std::string_view data);

// Replaces the whole file with data, crash-safe: written under a temporary name beside it
// (".<name>.XXXXXX"), flushed to disk and renamed into place, so a reader (or the next run after
// a crash) finds the old content whole or the new content whole. The file gets
// CreationMode(mode, mask). Temporaries of this user that a killed writer left beside the file
// are removed first. Once the new file is in place the call succeeds, even when the folder
// cannot be flushed.
Err WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode,
              unsigned mask = FileCreationMask());

// Copies the whole file the same crash-safe way: missing parent folders are made (0750 reduced
// by the mask), a new target gets 0600 reduced by the mask, an existing one keeps its mode (less
// the bits SafeMode drops). A running executable can be replaced this way: it keeps running
// from the old file.
Err CopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Puts the folder staged (a sibling of dest, complete and flushed) in place of dest and removes
// what dest held. Where the file system can exchange two names in one step there is no moment
// without a dest; elsewhere the old tree is renamed away first, to ".<name>.old" beside dest.
// Once staged is in place the call succeeds, even when the folder cannot be flushed.
Err ReplaceFolder(const std::filesystem::path& staged, const std::filesystem::path& dest);

// Flushes to disk everything written on the file system that holds path.
Err SyncFileSystem(const std::filesystem::path& path);

// Checks that a file can be created and removed in folder. Errors read
// "<prefix>, нет прав на запись в текущую директорию: <cause>" or
// "<prefix>, ошибка при удалении временного файла: <cause>".
Err CheckPermissions(const std::filesystem::path& folder, std::string_view prefix);

// The folder of the running executable.
std::filesystem::path ExecutableDir();

// "<op> <path>: <reason of errno>", the form file errors take everywhere.
Err PathError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace tarvelo::util
