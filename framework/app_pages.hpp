#pragma once

// The application's own pages (the files of ui/), served to web views from a custom scheme so
// that they never depend on a network server: "tellune://localhost/<path>".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tellune::framework {

inline constexpr std::string_view kAppScheme = "tellune";
inline constexpr std::string_view kAppHost = "localhost";

// The address of the application page at `path` ("screen-overlay.html", "start/index.html").
std::string app_page_url(std::string_view path);

// Whether `url` is an application page.
bool is_app_page(std::string_view url);

// The path of an application page inside ui/ ("start/index.html"), without query or fragment;
// none for other addresses and for paths that climb out of ui/ with "..".
std::optional<std::string> app_page_path(std::string_view url);

// One application page as served: its bytes and media type.
struct AppPage {
  std::string body;
  std::string media_type;
};

// Finds the application page at a path inside ui/ ("start/index.html").
using AppPageSource = std::function<std::optional<AppPage>(std::string_view path)>;

// Serves the files below `root`, with the media type that their extension names.
AppPageSource app_pages_from_folder(std::filesystem::path root);

// The media type that a file name's extension names ("application/octet-stream" for others).
std::string media_type_of(const std::filesystem::path& path);

}  // namespace tellune::framework
