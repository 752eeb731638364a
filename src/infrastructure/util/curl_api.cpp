#include "infrastructure/util/curl_api.h"

#include <dlfcn.h>

#include <memory>

namespace tarvelo::util {

const CurlApi* curl_api = nullptr;

namespace {

std::string DlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

CurlLoad Load() {
  const std::string kPrefix = "can't load libcurl: ";
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {nullptr, kPrefix + DlError()};
  auto api = std::make_unique<CurlApi>();
#define TARVELO_CURL_RESOLVE(name)                                      \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name)); \
  if (!api->name) {                                                     \
    std::string error = kPrefix + DlError();                            \
    dlclose(lib);                                                       \
    return {nullptr, std::move(error)};                                 \
  }
  TARVELO_CURL_FUNCTIONS(TARVELO_CURL_RESOLVE)
#undef TARVELO_CURL_RESOLVE
  // Once for the process, before any handle, as libcurl requires; it stays loaded and
  // initialised for the life of the process, as a linked one would.
  if (const CURLcode code = api->curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return {nullptr, kPrefix + api->curl_easy_strerror(code)};
  }
  curl_api = api.release();
  return {curl_api, ""};
}

}  // namespace

const CurlLoad& LoadCurl() {
  static const CurlLoad loaded = Load();
  return loaded;
}

}  // namespace tarvelo::util
