#pragma once

// Permission sets: which commands the page of a web view may call. A set names windows or web
// views by label, optionally remote URL patterns, and permissions ("allow-<command>" with each
// underscore written as a hyphen, "deny-<command>", and the framework's own "core:..." ones).
//
// A set applies to a calling page when
//   - its label is listed: under "windows" for a window's own web view, under "webviews" for
//     any web view (so a child web view never inherits the permissions of its window), and
//   - the page is an application page, or the set lists remote URL patterns and one of them
//     matches the page's current top-level address.
// A permission is granted when some set that applies allows it and none denies it.
//
// A set is written as a JSON object:
//   {"identifier": "main", "windows": ["main"], "webviews": [],
//    "remote": {"urls": ["https://example.com/*"]}, "permissions": ["allow-show-console"]}
// "identifier" and "permissions" are required, "description" is allowed and ignored; other keys
// are refused. A file of capabilities/ holds one set or an array of sets.

#include <boost/json/value.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/url_pattern.hpp"

namespace tellune::framework {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// Reads one set; errors name what is wrong ("The permission set main has no permissions.").
Result<Capability> parse_capability(const boost::json::value& json);
// Reads the text of one file of capabilities/: one set or an array of sets.
Result<std::vector<Capability>> parse_capability_file(std::string_view text);
// Reads every *.json file of `dir`, in name order.
Result<std::vector<Capability>> load_capabilities(const std::filesystem::path& dir);

// "allow-" followed by the command name with each underscore written as a hyphen.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// Who asks: the calling web view and the address of its current top-level page.
struct Caller {
  std::string_view webview_label;
  bool is_window_webview = true;
  std::string_view page_url;
};

// The permission sets of one application: those loaded at start and those added at run time.
// Safe to use from any thread.
class Permissions {
 public:
  Permissions() = default;
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  // Adds a set at run time; fails on an invalid URL pattern or an identifier already in use.
  Result<void> add(Capability set);
  // Removes the set of that identifier; answers whether there was one.
  bool remove(std::string_view identifier);

  bool allows(const Caller& caller, std::string_view permission) const;

 private:
  struct Entry {
    Capability set;
    std::vector<UrlPattern> patterns;
  };
  static Result<Entry> compile(Capability set);
  static bool applies(const Entry& entry, const Caller& caller);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tellune::framework
