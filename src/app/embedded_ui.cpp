#include "src/app/embedded_ui.hpp"

#include <string>

namespace tellune::app {

framework::AppPageSource embedded_ui_pages() {
  return [](std::string_view path) -> std::optional<framework::AppPage> {
    for (const EmbeddedFile& file : embedded_ui_files()) {
      if (file.path == path)
        return framework::AppPage{std::string(file.bytes), framework::media_type_of(path)};
    }
    return std::nullopt;
  };
}

}  // namespace tellune::app
