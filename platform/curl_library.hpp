#pragma once

// libcurl, opened on the first HTTP request instead of at the program's start. The library
// brings a dozen of its own (LDAP, SASL, SSH, RTMP, GnuTLS and theirs) that the loader would
// otherwise map and relocate before `main`, ahead of the console window, although most runs
// make their first request well after the window is up.

#include <curl/curl.h>

#include "base/result.hpp"

namespace tellune::platform::http {

// The functions the HTTP client calls, each named as libcurl names it less its `curl_` prefix.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_free) free;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
};

// The library, opened and globally initialised once per process; or why it cannot be opened
// (the same answer every time).
Result<const CurlLibrary*> load_curl();

// The library once `load_curl` has succeeded: what holds a curl handle calls through this.
const CurlLibrary& curl();

}  // namespace tellune::platform::http
