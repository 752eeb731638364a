#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commons/xerror/error.h"

namespace tarvelo::util {

// Makes dir and its missing parents with mode (reduced by the file-creation mask).
Err MakeDirs(const std::filesystem::path& dir, unsigned mode);

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes all of data to fd; a failure names path.
Err WriteAll(int fd, const std::filesystem::path& path, std::string_view data);

// Writes data as the whole file: created with mode (reduced by the file-creation mask), or
// truncated, keeping its mode.
Err WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Copies the whole file: missing parent folders are made (0750), the target is created with
// 0600 or truncated (an existing target keeps its mode).
Err CopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Checks that a file can be created and removed in folder. Errors read
// "<prefix>, нет прав на запись в текущую директорию: <cause>" or
// "<prefix>, ошибка при удалении временного файла: <cause>".
Err CheckPermissions(const std::filesystem::path& folder, std::string_view prefix);

// The folder of the running executable.
std::filesystem::path ExecutableDir();

// "<op> <path>: <reason of errno>", the form file errors take everywhere.
Err PathError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace tarvelo::util
