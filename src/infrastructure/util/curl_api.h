#pragma once

// libcurl is loaded by the first transfer, not with the program. Linked in, it and the thirty-odd
// libraries it needs (TLS, Kerberos, LDAP, SSH...) would be loaded, relocated and initialised at
// every start, by an agent that has its packages and makes no transfer as much as by one that
// downloads. Private to this adapter: its transfer code includes this first and curl_calls.h
// last, and nothing else includes either.

#include <string>

// The type-checking wrappers of curl.h would call the linked functions by name; without them each
// call goes through the table below. C++ never gets them today, but a newer curl.h may.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#define TARVELO_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)            \
  X(curl_easy_getinfo)            \
  X(curl_easy_init)               \
  X(curl_easy_setopt)             \
  X(curl_easy_strerror)           \
  X(curl_global_init)             \
  X(curl_multi_add_handle)        \
  X(curl_multi_cleanup)           \
  X(curl_multi_info_read)         \
  X(curl_multi_init)              \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_remove_handle)     \
  X(curl_multi_wakeup)            \
  X(curl_version_info)

namespace tarvelo::util {

struct CurlApi {
#define TARVELO_CURL_FIELD(name) decltype(&::name) name;
  TARVELO_CURL_FUNCTIONS(TARVELO_CURL_FIELD)
#undef TARVELO_CURL_FIELD
};

struct CurlLoad {
  const CurlApi* api = nullptr;  // null when libcurl could not be loaded or initialised
  std::string error;             // why not: "can't load libcurl: ..."
};

// The oldest libcurl taken: the transfers limit their protocols with CURLOPT_PROTOCOLS_STR, which
// an older one would ignore without a word.
inline constexpr unsigned kOldestCurl = 0x075500;  // 7.85.0

// libcurl's functions, loaded and globally initialised by the first call that succeeds (from any
// thread; it takes tens of milliseconds, never call it on the loop). A failed load is tried again
// by the next call, since its cause (say, no descriptor left) may pass.
CurlLoad LoadCurl();

// What LoadCurl loaded, for the calls of curl_calls.h: set by the first LoadCurl that succeeds.
extern const CurlApi* curl_api;

}  // namespace tarvelo::util
