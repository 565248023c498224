#include "src/local_work/file_previews.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/local_work/granted_paths.hpp"

namespace tellune::local_work {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::array<std::string_view, 6> kSkippedFolders = {
    ".git", ".venv", ".next", "target", "__pycache__", "node_modules"};

struct Found {
  PreviewEntry entry;
  Clock::time_point modified;
};

std::optional<std::int64_t> unix_seconds(Clock::time_point time) {
  if (time < Clock::time_point{})
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string child_of(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder + "/" + name;
}

// A folder of the walk as an error names it.
std::string walk_name(const std::string& folder) {
  return folder == "." ? folder : "./" + folder;
}

bool skipped_folder(std::string_view name) {
  return std::ranges::find(kSkippedFolders, name) != kSkippedFolders.end();
}

}  // namespace

Result<std::string> find_preview_root(const framework::App& app, std::string_view root) {
  for (const settings::Grant& grant :
       app::settings_of(app).load_settings_or_default().local_grants) {
    if (grant.path == root)
      return grant.path;
  }
  return fail(std::string(root) + " is not a folder you allowed agents to work in.");
}

Result<std::vector<PreviewEntry>> list_granted_folder(const std::string& folder) {
  FsOutcome<platform::ScopedDir> dir = open_granted_root(folder);
  if (!dir)
    return fail(dir.error().text());
  std::vector<Found> found;
  std::vector<std::string> pending{"."};
  while (!pending.empty() && found.size() < kPreviewWalkLimit) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    auto entries = dir->list(current);
    if (!entries)
      return fail(walk_name(current) + ": " + entries.error().message());
    for (const platform::DirEntry& entry : *entries) {
      if (entry.type == platform::FileType::kSymlink)
        continue;
      const bool is_dir = entry.type == platform::FileType::kDirectory;
      if (is_dir && skipped_folder(entry.name))
        continue;
      const std::string relative = child_of(current, entry.name);
      found.push_back(Found{{.path = decode_utf8_lossy(relative),
                             .size = is_dir ? std::nullopt : std::optional(entry.size),
                             .is_dir = is_dir,
                             .modified = unix_seconds(entry.modified)},
                            entry.modified});
      if (found.size() == kPreviewWalkLimit)
        break;
      if (is_dir)
        pending.push_back(relative);
    }
  }
  std::ranges::stable_sort(found, std::ranges::greater{}, &Found::modified);
  std::vector<PreviewEntry> reply;
  for (Found& one : found) {
    if (reply.size() == kPreviewReplyLimit)
      break;
    reply.push_back(std::move(one.entry));
  }
  return reply;
}

Result<std::string> read_preview_file(const std::string& folder, const std::string& path) {
  FsOutcome<platform::ScopedDir> dir = open_granted_root(folder);
  if (!dir)
    return fail(dir.error().text());
  FsOutcome<std::string> relative = resolve_in_root(folder, path);
  if (!relative)
    return fail(relative.error().text());
  FsOutcome<platform::UniqueFd> file = open_regular_file(*dir, *relative, false);
  if (!file)
    return fail(file.error().text());
  auto bytes = platform::read_at_most(file->get(), kPreviewFileLimit + 1);
  if (!bytes)
    return fail(bytes.error().message());
  if (bytes->size() > kPreviewFileLimit)
    return fail("This file exceeds the 10 MiB local preview limit.");
  return std::move(*bytes);
}

boost::asio::awaitable<Result<std::vector<PreviewEntry>>> local_files(framework::App app,
                                                                      std::string root) {
  Result<std::string> folder = find_preview_root(app, root);
  if (!folder)
    co_return fail(std::move(folder.error()));
  // Named first: g++ 12 frees a temporary of a co_await expression twice.
  auto job = [folder = std::move(*folder)] { return list_granted_folder(folder); };
  co_return co_await app::run_blocking_job(std::move(app), std::move(job));
}

boost::asio::awaitable<Result<std::string>> local_file(framework::App app, std::string root,
                                                       std::string path) {
  Result<std::string> folder = find_preview_root(app, root);
  if (!folder)
    co_return fail(std::move(folder.error()));
  auto job = [folder = std::move(*folder), path = std::move(path)] {
    Result<std::string> bytes = read_preview_file(folder, path);
    if (!bytes)
      return bytes;
    return Result<std::string>(base64_encode(*bytes, kBase64Standard));
  };
  co_return co_await app::run_blocking_job(std::move(app), std::move(job));
}

}  // namespace tellune::local_work
