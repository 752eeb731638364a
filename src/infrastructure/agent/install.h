#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commons/xerror/error.h"

namespace tarvelo::agent {

// Copies the agent to target and makes the desktop session start it at every login.
Err Install(const std::filesystem::path& source, const std::filesystem::path& target,
            const std::vector<std::string>& args, const std::string& version);

// Writes ~/.config/autostart/tarvelo-agent.desktop, replacing an existing entry.
Err enableAutoStart(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::string& version);

// The desktop entry's text; an error when the path or an argument holds a control character
// other than tab, line feed or carriage return, which the format cannot carry.
Result<std::string> DesktopEntry(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                 const std::string& version);

}  // namespace tarvelo::agent
