#include "domain/describe.h"

#include <fmt/format.h>

#include "commons/xutf8/utf8.h"

namespace tarvelo::domain {

void AppendText(std::string& out, std::string_view text) {
  // Quoted, with control characters escaped: a peer's text cannot forge or break log lines. A
  // long one (a description can take megabytes) is cut, so that the kept log stays small.
  const std::string_view shown = xutf8::CutForLog(text);
  out.push_back('"');
  for (unsigned char c : shown) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f)
          out.append(fmt::format("\\x{:02x}", c));
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  out.append(xutf8::CutNote(text, shown));
}

void AppendText(std::string& out, const std::string& text) { AppendText(out, std::string_view(text)); }

void AppendText(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void AppendText(std::string& out, const Secret&) { out.append(Secret::kMasked); }

void AppendText(std::string& out, const Bytes& bytes) { out.append(fmt::format("[{} bytes]", bytes.size())); }

void AppendText(std::string& out, Time when) {
  // The civil date from the day count (the proleptic Gregorian calendar), in 64-bit arithmetic so
  // that every second count prints, including years that gmtime's int cannot hold.
  const std::int64_t secs = when.time_since_epoch().count();
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The sign before the padded digits: "-0001", not "-001".
  out.append(fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year < 0 ? "-" : "", year < 0 ? -year : year, month,
                         day, rest / 3600, rest / 60 % 60, rest % 60));
}

void AppendText(std::string& out, const Err& err) {
  if (!err)
    out.append("nil");
  else
    AppendText(out, std::string_view(err->Text()));
}

}  // namespace tarvelo::domain
