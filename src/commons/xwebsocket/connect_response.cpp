#include "commons/xwebsocket/connect_response.h"

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

namespace tarvelo::xwebsocket {

namespace http = boost::beast::http;

Task<Result<int>> ReadConnectResponse(ReadSomeFunc read_some) {
  http::response_parser<http::empty_body> parser;
  // Without skip a 200 with no length would be read as a body lasting until the proxy closes.
  parser.skip(true);
  parser.header_limit(static_cast<std::uint32_t>(kConnectHeaderLimit));
  std::array<char, kConnectReadBuffer> chunk;
  // Bytes read but not yet taken: the parser takes a header only once it is whole, and it
  // refuses one over the limit, so this stays below the limit plus one chunk.
  std::string pending;
  bool got_any = false;
  while (!parser.is_header_done()) {
    auto got = co_await read_some(chunk.data(), chunk.size());
    if (!got) co_return got.error();
    error_code ec;
    if (*got == 0) {
      if (!got_any) co_return xerror::New(error_code(http::error::end_of_stream).message());
      parser.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      co_return xerror::New(ec.message());
    }
    got_any = true;
    pending.append(chunk.data(), std::min(*got, chunk.size()));
    std::size_t used = parser.put(asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == http::error::need_more) continue;
    if (ec) co_return xerror::New(ec.message());
  }
  int status = static_cast<int>(parser.get().result_int());
  if (status == 200 && !pending.empty()) co_return xerror::New("unexpected data after the proxy's answer");
  co_return status;
}

}  // namespace tarvelo::xwebsocket
