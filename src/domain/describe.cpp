#include "domain/describe.h"

#include <ctime>

#include <fmt/format.h>

namespace tarvelo::domain {

void AppendText(std::string& out, std::string_view text) {
  // Quoted, with control characters escaped: a peer's text cannot forge or break log lines.
  out.push_back('"');
  for (unsigned char c : text) {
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
}

void AppendText(std::string& out, const std::string& text) { AppendText(out, std::string_view(text)); }

void AppendText(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void AppendText(std::string& out, const Secret&) { out.append(Secret::kMasked); }

void AppendText(std::string& out, const Bytes& bytes) { out.append(fmt::format("[{} bytes]", bytes.size())); }

void AppendText(std::string& out, Time when) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  if (secs > when) secs -= std::chrono::seconds(1);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  out.append(buf, n);
}

void AppendText(std::string& out, const Err& err) {
  if (!err)
    out.append("nil");
  else
    AppendText(out, std::string_view(err->Text()));
}

}  // namespace tarvelo::domain
