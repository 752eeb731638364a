#pragma once

// WriterToChannelPipe: turns a byte stream (a child's output) into a queue of lines. Bytes wait
// until a complete line is there and someone has asked for the queue; each line is sent
// without its trailing line feeds and carriage returns, and the writer waits until a reader
// takes it. Bytes after the last line feed are dropped on Close. Loop thread only.

#include <memory>
#include <string>
#include <string_view>

#include "commons/async.h"
#include "commons/xchan/safe.h"

namespace tarvelo::xpipe {

class WriterToChannelPipe {
 public:
  explicit WriterToChannelPipe(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Task<void> Write(std::string bytes);
  // The line queue, made on first use.
  xchan::Receiver<std::string> Ch();
  void Close();

 private:
  asio::any_io_executor ex_;
  std::string buff_;
  std::shared_ptr<xchan::Safe<std::string>> ch_;
};

}  // namespace tarvelo::xpipe
