#include "commons/xpipe/line_pipe.h"

namespace tarvelo::xpipe {

Task<void> WriterToChannelPipe::Write(std::string bytes) {
  buff_ += bytes;
  while (ch_) {
    auto lf = buff_.find('\n');
    if (lf == std::string::npos) co_return;
    std::string line = buff_.substr(0, lf + 1);
    buff_.erase(0, lf + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto ch = ch_;
    co_await ch->Send(std::move(line));
  }
}

xchan::Receiver<std::string> WriterToChannelPipe::Ch() {
  if (!ch_) ch_ = xchan::Safe<std::string>::Make(ex_);
  return xchan::Receiver<std::string>(ch_);
}

void WriterToChannelPipe::Close() {
  if (!ch_) return;
  ch_->Close();
  ch_.reset();
}

}  // namespace tarvelo::xpipe
