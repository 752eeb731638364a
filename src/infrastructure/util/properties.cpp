#include "infrastructure/util/properties.h"

#include <vector>

#include "commons/xutf8/utf8.h"

namespace tarvelo::util {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Joins physical lines into logical ones: a line ending in an odd number of backslashes goes
// on in the next line, whose leading white space is dropped. Comment and blank lines go.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);

    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    line.remove_prefix(start);
    if (!continuing) {
      if (line.empty() || line[0] == '#' || line[0] == '!') {
        if (end >= text.size()) break;
        continue;
      }
    }
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    continuing = backslashes % 2 == 1;
    current.append(line.substr(0, continuing ? line.size() - 1 : line.size()));
    if (!continuing) lines.push_back(std::move(current)), current.clear();
    if (end >= text.size()) break;
  }
  if (continuing) lines.push_back(std::move(current));
  return lines;
}

// Reads an escape at text[i] (just after the backslash) and appends what it stands for.
size_t Unescape(std::string_view text, size_t i, std::string& out) {
  if (i >= text.size()) return i;
  char c = text[i];
  switch (c) {
    case 't': out += '\t'; return i + 1;
    case 'n': out += '\n'; return i + 1;
    case 'r': out += '\r'; return i + 1;
    case 'f': out += '\f'; return i + 1;
    case 'u': {
      auto hex = [&](size_t at, char32_t& v) {
        if (at + 4 > text.size()) return false;
        v = 0;
        for (size_t k = at; k < at + 4; ++k) {
          char h = text[k];
          v <<= 4;
          if (h >= '0' && h <= '9')
            v |= static_cast<char32_t>(h - '0');
          else if (h >= 'a' && h <= 'f')
            v |= static_cast<char32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            v |= static_cast<char32_t>(h - 'A' + 10);
          else
            return false;
        }
        return true;
      };
      char32_t cp;
      if (!hex(i + 1, cp)) {
        out += 'u';
        return i + 1;
      }
      size_t next = i + 5;
      // A surrogate pair written as two escapes is one character.
      if (cp >= 0xD800 && cp <= 0xDBFF && next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u') {
        char32_t low;
        if (hex(next + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          xutf8::Append(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          return next + 6;
        }
      }
      xutf8::Append(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
      return next;
    }
    default: out += c; return i + 1;
  }
}

}  // namespace

std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  for (const std::string& line : LogicalLines(text)) {
    std::string key, value;
    size_t i = 0;
    while (i < line.size() && line[i] != '=' && line[i] != ':' && !IsBlank(line[i])) {
      if (line[i] == '\\')
        i = Unescape(line, i + 1, key);
      else
        key += line[i++];
    }
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    while (i < line.size()) {
      if (line[i] == '\\')
        i = Unescape(line, i + 1, value);
      else
        value += line[i++];
    }
    props[std::move(key)] = std::move(value);
  }
  return props;
}

}  // namespace tarvelo::util
