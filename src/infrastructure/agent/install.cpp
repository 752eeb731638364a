#include "infrastructure/agent/install.h"

#include <cstdlib>

#include "infrastructure/util/files.h"

namespace tarvelo::agent {
namespace {

// The desktop reads an Exec value twice: first as a key-file string, then as a command line
// whose field codes start with "%". Each layer gets its own escaping, so that any install
// folder reaches the started program exactly.

// Key-file string escapes. Other control characters have no escape there.
Result<std::string> KeyFileString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return xerror::New("a desktop entry cannot hold a control character of the install path or arguments");
        }
        out += c;
    }
  }
  return out;
}

// The path as one quoted argument of the command line.
std::string QuotedArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\': out += '\\', out += c; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// An argument as it stands, unquoted; only "%" would otherwise start a field code.
std::string PlainArgument(const std::string& arg) {
  std::string out;
  for (char c : arg) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::string> DesktopEntry(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                 const std::string& version) {
  // Arguments are joined unquoted: an argument with a blank becomes two words.
  std::string command = QuotedArgument(executable.string()) + " ";
  for (size_t i = 0; i < args.size(); ++i) command += (i ? " " : "") + PlainArgument(args[i]);
  auto exec = KeyFileString(command);
  if (!exec) return exec.error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=" +
         version +
         "\n"
         "Name=Tarvelo Agent\n"
         "Comment=Tarvelo Agent\n"
         "Exec=" +
         *exec +
         "\n"
         "Encoding=UTF-8\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Err enableAutoStart(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::string& version) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return xerror::New("$HOME is not defined");
  const auto folder = std::filesystem::path(home) / ".config" / "autostart";
  auto entry = DesktopEntry(executable, args, version);
  if (!entry) return entry.error();
  // 0777 reduced by the file-creation mask, yet never writable by group or others.
  const unsigned mask = util::FileCreationMask();
  if (Err err = util::MakeDirs(folder, 0777, mask)) return err;
  return util::WriteFile(folder / "tarvelo-agent.desktop", *entry, 0777, mask);
}

Err Install(const std::filesystem::path& source, const std::filesystem::path& target,
            const std::vector<std::string>& args, const std::string& version) {
  if (Err err = util::CopyFile(source, target)) return err;
  return enableAutoStart(target, args, version);
}

}  // namespace tarvelo::agent
