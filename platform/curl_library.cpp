#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace tellune::platform::http {
namespace {

// The library's ABI name since curl 7.16; every release since keeps it.
constexpr const char* kCurlSoname = "libcurl.so.4";

template <typename Function>
bool bind(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  return slot != nullptr;
}

Result<CurlLibrary> open_curl() {
  // Never closed: the handles and the global state it makes last as long as the process.
  void* library = ::dlopen(kCurlSoname, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail(std::string("Cannot load the HTTP library: ") + (why ? why : kCurlSoname) + ".");
  }
  CurlLibrary curl{};
  const bool bound =
      bind(library, "curl_global_init", curl.global_init) &&
      bind(library, "curl_free", curl.free) && bind(library, "curl_easy_init", curl.easy_init) &&
      bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
      bind(library, "curl_easy_setopt", curl.easy_setopt) &&
      bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
      bind(library, "curl_easy_strerror", curl.easy_strerror) &&
      bind(library, "curl_multi_init", curl.multi_init) &&
      bind(library, "curl_multi_cleanup", curl.multi_cleanup) &&
      bind(library, "curl_multi_add_handle", curl.multi_add_handle) &&
      bind(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
      bind(library, "curl_multi_perform", curl.multi_perform) &&
      bind(library, "curl_multi_poll", curl.multi_poll) &&
      bind(library, "curl_multi_wakeup", curl.multi_wakeup) &&
      bind(library, "curl_multi_info_read", curl.multi_info_read) &&
      bind(library, "curl_slist_append", curl.slist_append) &&
      bind(library, "curl_slist_free_all", curl.slist_free_all) &&
      bind(library, "curl_url", curl.url) && bind(library, "curl_url_cleanup", curl.url_cleanup) &&
      bind(library, "curl_url_set", curl.url_set) && bind(library, "curl_url_get", curl.url_get);
  if (!bound)
    return fail(std::string("The HTTP library ") + kCurlSoname + " is too old for this program.");
  if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return fail("The HTTP library could not be initialised.");
  return curl;
}

}  // namespace

Result<const CurlLibrary*> load_curl() {
  // A function's static: initialised once, by the first caller, whatever the thread.
  static const Result<CurlLibrary> loaded = open_curl();
  if (!loaded)
    return fail(loaded.error());
  return &*loaded;
}

const CurlLibrary& curl() {
  return **load_curl();
}

}  // namespace tellune::platform::http
