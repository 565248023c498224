#include "src/app/dropped.hpp"

#include <boost/json/array.hpp>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/base64.hpp"
#include "base/media_type.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "src/app/console_window.hpp"
#include "src/app/start_page.hpp"

namespace tellune::app {
namespace {

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The last component of `path`, "." components skipped as the path's own reading does; a
// path that ends at its root or in ".." has none.
std::string file_name_of(const std::string& path) {
  std::string last;
  for (const std::filesystem::path& part : std::filesystem::path(path).relative_path()) {
    const std::string& text = part.native();
    if (!text.empty() && text != ".")
      last = text;
  }
  return last == ".." ? std::string() : decode_utf8_lossy(last);
}

template <typename List>
Result<std::vector<std::string>> take_all(const framework::App& app) {
  framework::Managed<List>* list = app.try_state<List>();
  if (list == nullptr)
    return std::vector<std::string>{};
  auto held = list->lock();
  if (!held)
    return fail(held.error());
  return std::exchange((*held)->paths, {});
}

std::optional<SharedFile> read_shared_file(const std::string& path) {
  auto bytes = platform::read_regular_file_within(path, kMaxSharedFileSize);
  if (!bytes)
    return std::nullopt;
  return SharedFile{
      .name = file_name_of(path),
      .mimeType = std::string(detect_media_type(*bytes)),
      .data = base64_encode(*bytes, kBase64Standard),
  };
}

}  // namespace

void emit_dropped(const framework::App& app, const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths)
    if (is_regular_file(path))
      files.push_back(path);
  if (files.empty())
    return;
  if (framework::Managed<Dropped>* dropped = app.try_state<Dropped>()) {
    if (auto held = dropped->lock())
      (*held)->paths.insert((*held)->paths.end(), files.begin(), files.end());
  }
  if (auto shown = show_console(app); !shown)
    std::fprintf(stderr, "%s\n", shown.error().message.c_str());
  app.emit_to(kMainLabel, "desktop:dropped", nullptr);
}

Result<std::optional<SharedFiles>> take_shared(const framework::App& app) {
  auto paths = take_all<Dropped>(app);
  if (!paths)
    return fail(paths.error());
  if (paths->empty())
    return std::nullopt;
  SharedFiles shared;
  for (std::size_t position = 0; position < paths->size(); ++position) {
    const std::string& path = (*paths)[position];
    std::optional<SharedFile> file;
    if (position < kMaxSharedFiles)
      file = read_shared_file(path);
    if (file)
      shared.files.push_back(std::move(*file));
    else
      shared.refused.push_back(file_name_of(path));
  }
  return shared;
}

Result<boost::json::value> take_context_files(const framework::App& app) {
  if (auto taken = take_all<CapturedFiles>(app); !taken)
    return fail(taken.error());
  // Nothing on this platform captures files, so there is never one to read.
  return boost::json::array();
}

QuickAskContext captured_files_summary(const framework::App& app) {
  if (framework::Managed<CapturedFiles>* captured = app.try_state<CapturedFiles>()) {
    if (auto held = captured->lock())
      (*held)->paths.clear();
  }
  return {};
}

}  // namespace tellune::app
