#pragma once

// UTF-8 code points in and out, for the few places that look at text letter by letter, and the
// one escaping that every log line uses for a text it did not write itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelo::xutf8 {

// Decodes one well-formed UTF-8 sequence at the start of text: its code point and length, or
// a length of 0 for anything else (overlong forms, surrogates, beyond U+10FFFF, truncated).
std::pair<char32_t, size_t> Decode(std::string_view text);

// Appends the UTF-8 form of the code point c.
void Append(std::string& out, char32_t c);

// Whether the whole of text is well-formed UTF-8 (as Decode takes it).
bool Valid(std::string_view text);

// Go's %q: the text in double quotes with \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not UTF-8, and \uNNNN / \UNNNNNNNN for invisible or layout-changing
// code points (C1 controls, zero-width and direction marks, separators, private use); other
// letters stay as they are.
std::string Quote(std::string_view text);

// How much of one text from outside a log line shows unless its caller says otherwise: enough
// for any error of ours, not a whole message that a peer made up.
inline constexpr size_t kLogTextLimit = 1024;

// The longest start of text within limit bytes that ends at a code point's boundary (text itself
// when it fits), and the note that tells a cut text's full size (empty when nothing was cut).
std::string_view CutForLog(std::string_view text, size_t limit = kLogTextLimit);
std::string CutNote(std::string_view text, std::string_view shown);

// A text that may hold what a peer sent (an error that repeats it, a header) as it stands in a
// log line without quotes: escaped as Quote escapes it, except that " and \ stay as they are, so
// that an ordinary text reads unchanged and nothing in it breaks the line or speaks to a
// terminal. Longer than limit bytes, it is cut at a code point's boundary and
// " (cut from N bytes)" follows.
std::string ForLog(std::string_view text, size_t limit = kLogTextLimit);

// Quote of text cut as ForLog cuts it, with the note after the closing quote.
std::string QuoteForLog(std::string_view text, size_t limit = kLogTextLimit);

}  // namespace tarvelo::xutf8
