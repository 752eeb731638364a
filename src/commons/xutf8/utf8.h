#pragma once

// UTF-8 code points in and out, for the few places that look at text letter by letter.

#include <string>
#include <string_view>
#include <utility>

namespace tarvelo::xutf8 {

// Decodes one well-formed UTF-8 sequence at the start of text: its code point and length, or
// a length of 0 for anything else (overlong forms, surrogates, beyond U+10FFFF, truncated).
std::pair<char32_t, size_t> Decode(std::string_view text);

// Appends the UTF-8 form of the code point c.
void Append(std::string& out, char32_t c);

}  // namespace tarvelo::xutf8
