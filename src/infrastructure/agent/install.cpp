#include "infrastructure/agent/install.h"

#include <cstdlib>

#include "infrastructure/util/files.h"

namespace tarvelo::agent {
namespace {

// The path inside the Exec line's double quotes. Ordinary paths come out unchanged; the
// characters that the desktop entry format gives a meaning there are escaped, so that an
// unusual install folder cannot change what the desktop runs.
std::string QuotedExecPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$': out += '\\', out += c; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string DesktopEntry(const std::filesystem::path& executable, const std::vector<std::string>& args,
                         const std::string& version) {
  // Arguments are joined unquoted: an argument with a blank becomes two words.
  std::string command = QuotedExecPath(executable.string()) + " ";
  for (size_t i = 0; i < args.size(); ++i) command += (i ? " " : "") + args[i];
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=" +
         version +
         "\n"
         "Name=Tarvelo Agent\n"
         "Comment=Tarvelo Agent\n"
         "Exec=" +
         command +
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
  if (Err err = util::MakeDirs(folder, 0777)) return err;
  return util::WriteFile(folder / "tarvelo-agent.desktop", DesktopEntry(executable, args, version), 0777);
}

Err Install(const std::filesystem::path& source, const std::filesystem::path& target,
            const std::vector<std::string>& args, const std::string& version) {
  if (Err err = util::CopyFile(source, target)) return err;
  return enableAutoStart(target, args, version);
}

}  // namespace tarvelo::agent
