#pragma once

// Reading the command lines of the benchmark programs: every number whole and within its range.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvelo::bench {

// The value that follows name on the command line ("--port 5"), or fallback.
inline std::string Arg(int argc, char** argv, std::string_view name, std::string fallback = "") {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

// text as a number within [min, max], all of it; nothing for anything else.
template <class T>
std::optional<T> Number(std::string_view text, T min, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace tarvelo::bench
