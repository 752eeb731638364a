#pragma once

#include <string>
#include <string_view>

namespace tarvelo::util {

// The SHA-256 of data in lower-case hex.
std::string Sha256Hex(std::string_view data);

}  // namespace tarvelo::util
