#include "infrastructure/util/curl_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <mutex>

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
  auto fail = [&](std::string why) {
    dlclose(lib);
    return CurlLoad{nullptr, kPrefix + why};
  };
  auto api = std::make_unique<CurlApi>();
#define TARVELO_CURL_RESOLVE(name)                                      \
  api->name = reinterpret_cast<decltype(api->name)>(dlsym(lib, #name)); \
  if (!api->name) return fail(DlError());
  TARVELO_CURL_FUNCTIONS(TARVELO_CURL_RESOLVE)
#undef TARVELO_CURL_RESOLVE
  const curl_version_info_data* version = api->curl_version_info(CURLVERSION_NOW);
  if (!version || version->version_num < kOldestCurl) {
    char text[96];
    std::snprintf(text, sizeof text, "version %s is older than 7.85.0", version ? version->version : "unknown");
    return fail(text);
  }
  // It is initialised below while other threads of the process run, which only a thread-safe
  // build allows.
  if (!(version->features & CURL_VERSION_THREADSAFE)) return fail("a build whose initialisation is not thread-safe");
  // Once for the process, before any handle, as libcurl requires; it stays loaded and
  // initialised for the life of the process, as a linked one would.
  if (const CURLcode code = api->curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(api->curl_easy_strerror(code));
  }
  curl_api = api.release();
  return {curl_api, ""};
}

}  // namespace

CurlLoad LoadCurl() {
  static std::mutex loading;
  std::lock_guard lock(loading);
  if (curl_api) return {curl_api, ""};
  return Load();
}

}  // namespace tarvelo::util
