#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarvelo::util {

// Reads a Java properties file (UTF-8): comments with # or !, keys ended by '=', ':' or white
// space, line continuations, and the escapes \t \n \r \f \uXXXX. A later key replaces an
// earlier one.
std::map<std::string, std::string> ParseProperties(std::string_view text);

}  // namespace tarvelo::util
