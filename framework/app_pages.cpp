#include "framework/app_pages.hpp"

#include <fstream>
#include <iterator>
#include <map>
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

std::string media_type_of(const std::filesystem::path& path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},        {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  auto it = kTypes.find(path.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

AppPageSource app_pages_from_folder(std::filesystem::path root) {
  return [root = std::move(root)](std::string_view path) -> std::optional<AppPage> {
    const std::filesystem::path file = root / std::filesystem::path(path).relative_path();
    std::ifstream in(file, std::ios::binary);
    if (!in || std::filesystem::is_directory(file))
      return std::nullopt;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return AppPage{std::move(body), media_type_of(file)};
  };
}

}  // namespace tellune::framework
