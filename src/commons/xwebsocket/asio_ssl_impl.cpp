// The one translation unit that compiles Asio's TLS support (separate compilation): whatever
// uses asio::ssl links this library.
#include <boost/asio/ssl/impl/src.hpp>
