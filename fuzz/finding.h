#pragma once

// What a fuzz target does when it finds a fault: it names the fault and shows the input of the
// run (the first 512 bytes in hex), then aborts so that libFuzzer saves the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvelo::fuzz {

// Set by the target: its name, and the input of the run in progress.
inline const char* target = "fuzzer";
inline std::string_view input;

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n--- input (%zu bytes) ---\n", target, what.c_str(), input.size());
  for (size_t i = 0; i < input.size() && i < 512; ++i) {
    std::fprintf(stderr, "%02x%s", static_cast<unsigned char>(input[i]), i % 32 == 31 ? "\n" : " ");
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace tarvelo::fuzz
