#pragma once

// Included last by the transfer code, after curl_api.h and every other header: from here on each
// libcurl function it calls is the one LoadCurl resolved. curl.h makes some of them macros that
// check the argument count; those are replaced too.

#include "infrastructure/util/curl_api.h"

#undef curl_easy_cleanup
#define curl_easy_cleanup (::tarvelo::util::curl_api->curl_easy_cleanup)
#undef curl_easy_getinfo
#define curl_easy_getinfo (::tarvelo::util::curl_api->curl_easy_getinfo)
#undef curl_easy_init
#define curl_easy_init (::tarvelo::util::curl_api->curl_easy_init)
#undef curl_easy_setopt
#define curl_easy_setopt (::tarvelo::util::curl_api->curl_easy_setopt)
#undef curl_easy_strerror
#define curl_easy_strerror (::tarvelo::util::curl_api->curl_easy_strerror)
#undef curl_global_init
#define curl_global_init (::tarvelo::util::curl_api->curl_global_init)
#undef curl_multi_add_handle
#define curl_multi_add_handle (::tarvelo::util::curl_api->curl_multi_add_handle)
#undef curl_multi_cleanup
#define curl_multi_cleanup (::tarvelo::util::curl_api->curl_multi_cleanup)
#undef curl_multi_info_read
#define curl_multi_info_read (::tarvelo::util::curl_api->curl_multi_info_read)
#undef curl_multi_init
#define curl_multi_init (::tarvelo::util::curl_api->curl_multi_init)
#undef curl_multi_perform
#define curl_multi_perform (::tarvelo::util::curl_api->curl_multi_perform)
#undef curl_multi_poll
#define curl_multi_poll (::tarvelo::util::curl_api->curl_multi_poll)
#undef curl_multi_remove_handle
#define curl_multi_remove_handle (::tarvelo::util::curl_api->curl_multi_remove_handle)
#undef curl_multi_wakeup
#define curl_multi_wakeup (::tarvelo::util::curl_api->curl_multi_wakeup)
#undef curl_version_info
#define curl_version_info (::tarvelo::util::curl_api->curl_version_info)
