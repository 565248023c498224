#include "framework/app_pages.hpp"

#include <ranges>

namespace tellune::framework {
namespace {

std::string prefix() {
  return std::string(kAppScheme) + "://" + std::string(kAppHost) + "/";
}

}  // namespace

std::string app_page_url(std::string_view path) {
  while (path.starts_with('/'))
    path.remove_prefix(1);
  return prefix() + std::string(path);
}

bool is_app_page(std::string_view url) {
  return url.starts_with(prefix());
}

std::optional<std::string> app_page_path(std::string_view url) {
  if (!is_app_page(url))
    return std::nullopt;
  std::string_view path = url.substr(prefix().size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty())
    path = "index.html";
  for (auto segment : std::views::split(path, '/')) {
    if (std::string_view(segment.begin(), segment.end()) == "..")
      return std::nullopt;
  }
  return std::string(path);
}

}  // namespace tellune::framework
