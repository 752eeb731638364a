/*
 * Reads and writes UTF-8 and turns foreign text into something fit for one log line. Decode is the
 * base: Valid, CutForLog and AppendEscaped step through a text by the length it returns and take 0
 * as a byte that is not UTF-8. Quote and ForLog share AppendEscaped. The log variants cut the raw
 * text first and escape it afterwards, so the limit counts input bytes and the written text can be
 * longer.
 */
#include "commons/xutf8/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarvelo::xutf8 {
namespace {

// Code points that would hide or rearrange text where it is shown.
bool Invisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || r == 0x061C || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         r == 0xFFFE || r == 0xFFFF || (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

// Quote's escaping of text into out; quoted: " and \ are escaped too, for text between quotes.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    auto [r, n] = Decode(text);
    // Dropping just one byte keeps the loop moving and lets decoding resume at the next byte: C3
    // 28 becomes \xc3 followed by "(".
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(n);
    switch (r) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (Invisible(r)) {
          out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                             : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
          Append(out, r);
        }
    }
  }
}

}  // namespace

std::pair<char32_t, size_t> Decode(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t c, min;
  // C0 and C1 could start only overlong forms, and 80 to BF are continuation bytes, so none of
  // them is a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, which indexes up to length - 1.
  if (text.size() < length) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // E0 80 80 gives 0, below min 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives
  // 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

// The caller must pass a valid code point, as nothing is checked here. U+20AC becomes E2 82 AC.
void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool Valid(std::string_view text) {
  while (!text.empty()) {
    const size_t n = Decode(text).second;
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string_view CutForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = 0;
  while (end < text.size()) {
    // A bad byte counts as one, else a length of 0 would loop forever.
    const size_t n = std::max<size_t>(Decode(text.substr(end)).second, 1);
    // With limit 4, "abc" followed by a three-byte letter is cut to "abc".
    if (end + n > limit) break;
    end += n;
  }
  return text.substr(0, end);
}

// Only the sizes are compared, so shown must be the start that CutForLog took from this same text.
std::string CutNote(std::string_view text, std::string_view shown) {
  return shown.size() < text.size() ? fmt::format(" (cut from {} bytes)", text.size()) : std::string();
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string ForLog(std::string_view text, size_t limit) {
  const std::string_view shown = CutForLog(text, limit);
  std::string out;
  AppendEscaped(out, shown, false);
  return out + CutNote(text, shown);
}

std::string QuoteForLog(std::string_view text, size_t limit) {
  const std::string_view shown = CutForLog(text, limit);
  return Quote(shown) + CutNote(text, shown);
}

}  // namespace tarvelo::xutf8
