#include "framework/permissions.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fstream>
#include <iterator>
#include <ranges>

#include "framework/app_pages.hpp"

namespace tellune::framework {
namespace json = boost::json;
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

Result<std::vector<std::string>> read_texts(const json::object& object, std::string_view key,
                                            const std::string& who) {
  std::vector<std::string> out;
  const json::value* value = object.if_contains(key);
  if (!value)
    return out;
  const json::array* array = value->if_array();
  if (!array)
    return fail("The permission set " + who + " has a " + std::string(key) +
                " that is not a list of texts.");
  for (const json::value& item : *array) {
    if (!item.is_string())
      return fail("The permission set " + who + " has a " + std::string(key) +
                  " that is not a list of texts.");
    out.emplace_back(item.get_string());
  }
  return out;
}

std::string with_hyphens(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

}  // namespace

std::string allow_permission(std::string_view command) {
  return "allow-" + with_hyphens(command);
}

std::string deny_permission(std::string_view command) {
  return "deny-" + with_hyphens(command);
}

Result<Capability> parse_capability(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object)
    return fail("A permission set must be a JSON object.");
  const json::value* identifier = object->if_contains("identifier");
  if (!identifier || !identifier->is_string() || identifier->get_string().empty())
    return fail("A permission set has no identifier.");
  Capability set;
  set.identifier = std::string(identifier->get_string());
  const std::string& who = set.identifier;
  for (const auto& [key, member] : *object) {
    static constexpr std::string_view kKnown[] = {"identifier", "description", "windows",
                                                  "webviews",   "remote",      "permissions"};
    if (std::ranges::find(kKnown, std::string_view(key)) == std::end(kKnown))
      return fail("The permission set " + who + " has an unknown key " + std::string(key) + ".");
    (void)member;
  }
  auto windows = read_texts(*object, "windows", who);
  auto webviews = read_texts(*object, "webviews", who);
  auto permissions = read_texts(*object, "permissions", who);
  for (auto* result : {&windows, &webviews, &permissions}) {
    if (!*result)
      return fail(result->error());
  }
  set.windows = std::move(*windows);
  set.webviews = std::move(*webviews);
  set.permissions = std::move(*permissions);
  if (set.windows.empty() && set.webviews.empty())
    return fail("The permission set " + who + " names no window or web view.");
  if (set.permissions.empty())
    return fail("The permission set " + who + " has no permissions.");
  if (const json::value* remote = object->if_contains("remote")) {
    const json::object* remote_object = remote->if_object();
    if (!remote_object || remote_object->size() != 1 || !remote_object->contains("urls"))
      return fail("The permission set " + who + " has a remote that is not {\"urls\": [...]}.");
    auto urls = read_texts(*remote_object, "urls", who);
    if (!urls)
      return fail(urls.error());
    set.remote_urls = std::move(*urls);
  }
  return set;
}

Result<std::vector<Capability>> parse_capability_file(std::string_view text) {
  json::error_code parse_error;
  const json::value document = json::parse(text, parse_error);
  if (parse_error)
    return fail(parse_error.message());
  const json::array single{document};
  const json::array& items = document.is_array() ? document.get_array() : single;
  std::vector<Capability> sets;
  for (const json::value& item : items) {
    auto set = parse_capability(item);
    if (!set)
      return fail(set.error());
    sets.push_back(std::move(*set));
  }
  return sets;
}

Result<std::vector<Capability>> load_capabilities(const std::filesystem::path& dir) {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".json")
      files.push_back(entry.path());
  }
  if (error)
    return fail("Cannot read " + dir.string() + ": " + error.message());
  std::ranges::sort(files);
  std::vector<Capability> sets;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
      return fail("Cannot read " + file.string() + ".");
    auto file_sets = parse_capability_file(text);
    if (!file_sets)
      return fail("Cannot read " + file.string() + ": " + file_sets.error().message);
    std::ranges::move(*file_sets, std::back_inserter(sets));
  }
  return sets;
}

Result<Permissions::Entry> Permissions::compile(Capability set) {
  Entry entry;
  for (const std::string& text : set.remote_urls) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern)
      return fail(pattern.error());
    entry.patterns.push_back(std::move(*pattern));
  }
  entry.set = std::move(set);
  return entry;
}

Result<void> Permissions::add(Capability set) {
  auto entry = compile(std::move(set));
  if (!entry)
    return fail(entry.error());
  std::lock_guard lock(mutex_);
  const bool taken = std::ranges::any_of(
      entries_, [&](const Entry& e) { return e.set.identifier == entry->set.identifier; });
  if (taken)
    return fail("A permission set named " + entry->set.identifier + " already exists.");
  entries_.push_back(std::move(*entry));
  return {};
}

bool Permissions::remove(std::string_view identifier) {
  std::lock_guard lock(mutex_);
  return std::erase_if(entries_, [&](const Entry& e) { return e.set.identifier == identifier; }) >
         0;
}

bool Permissions::applies(const Entry& entry, const Caller& caller) {
  const bool named =
      (caller.is_window_webview && contains(entry.set.windows, caller.webview_label)) ||
      contains(entry.set.webviews, caller.webview_label);
  if (!named)
    return false;
  if (is_app_page(caller.page_url))
    return true;
  return std::ranges::any_of(entry.patterns,
                             [&](const UrlPattern& p) { return p.matches(caller.page_url); });
}

bool Permissions::allows(const Caller& caller, std::string_view permission) const {
  // "allow-x" is denied by "deny-x"; the framework's own "core:...:allow-x" by "core:...:deny-x".
  std::string denial(permission);
  if (const auto at = denial.rfind("allow-"); at != std::string::npos)
    denial.replace(at, 6, "deny-");
  std::lock_guard lock(mutex_);
  bool allowed = false;
  for (const Entry& entry : entries_) {
    if (!applies(entry, caller))
      continue;
    if (contains(entry.set.permissions, denial))
      return false;
    allowed = allowed || contains(entry.set.permissions, permission);
  }
  return allowed;
}

}  // namespace tellune::framework
