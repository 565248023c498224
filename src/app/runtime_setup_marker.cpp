#include "src/app/runtime_setup_marker.hpp"

#include <system_error>

namespace tellune::app {

Result<std::filesystem::path> runtime_setup_marker(const framework::App& app) {
  auto folder = app.data_dir();
  if (!folder)
    return fail(folder.error());
  return *folder / "runtime-setup-pending";
}

Result<void> remove_runtime_setup_marker(const std::filesystem::path& marker) {
  std::error_code error;
  std::filesystem::remove(marker, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(error.message());
  return {};
}

}  // namespace tellune::app
