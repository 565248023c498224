#include "src/app/app_icon.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "src/app/embedded_ui.hpp"

namespace tellune::app {
namespace {

constexpr std::string_view kFolder = "icons/";
constexpr std::string_view kExtension = ".png";

// The size that the name of a picture of the folder gives, 0 for any other file.
int picture_size(std::string_view path) {
  if (!path.starts_with(kFolder) || !path.ends_with(kExtension))
    return 0;
  const std::string_view digits =
      path.substr(kFolder.size(), path.size() - kFolder.size() - kExtension.size());
  int size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  return error == std::errc() && end == digits.data() + digits.size() ? size : 0;
}

}  // namespace

framework::AppIcon app_icon(int largest) {
  framework::AppIcon icon;
  for (const EmbeddedFile& file : embedded_ui_files()) {
    const int size = picture_size(file.path);
    if (size > 0 && size <= largest)
      icon.push_back({size, file.bytes});
  }
  std::ranges::sort(icon, {}, &framework::IconPicture::size);
  return icon;
}

}  // namespace tellune::app
