#include "src/local_work/granted_paths.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "src/local_work/path_rules.hpp"

namespace tellune::local_work {
namespace {

constexpr PathStyle kStyle = kHostPathStyle;

// A folder component of a granted root: a folder, entered without following a link.
FsOutcome<platform::ScopedDir> enter(const platform::ScopedDir& current, const std::string& name) {
  auto next = current.open_dir(name, platform::Follow::kNoFinalLink);
  if (next)
    return std::move(*next);
  // The open is the authority; only after it failed is the component looked at, to tell a
  // link (refused like a way out of the folder) from a plain file or a missing folder.
  if (next.error() == std::errc::not_a_directory) {
    auto info = current.stat(name, platform::Follow::kNoFinalLink);
    if (info && info->type == platform::FileType::kSymlink)
      return refuse_path(std::string(kOutsideApprovedFolder));
  }
  return fs_failure(next.error());
}

}  // namespace

FsOutcome<platform::ScopedDir> open_granted_root(std::string_view root) {
  const PathParts parts = split_path(root, kStyle);
  if (!is_absolute(parts, kStyle))
    return refuse_path(std::string(kAbsoluteFolderRequired));
  auto current = platform::ScopedDir::open_folder(volume_root(parts, kStyle));
  if (!current)
    return fs_failure(current.error());
  for (const std::string& component : parts.components) {
    if (component == ".")
      continue;
    if (component == "..")
      return refuse_path(std::string(kOutsideApprovedFolder));
    auto next = enter(*current, component);
    if (!next)
      return std::unexpected(next.error());
    current = std::move(*next);
  }
  return std::move(*current);
}

FsOutcome<std::string> resolve_in_root(std::string_view root, std::string_view path) {
  std::optional<std::string> relative = relative_in_root(root, path, kStyle);
  if (!relative)
    return refuse_path(std::string(kOutsideApprovedFolder));
  return std::move(*relative);
}

bool is_root_itself(std::string_view relative) {
  return relative == ".";
}

FsOutcome<platform::UniqueFd> open_regular_file(const platform::ScopedDir& folder,
                                                std::string_view relative, bool write) {
  const platform::OpenOptions options{.read = !write, .write = write, .create = write};
  auto file = folder.open(std::string(relative), options);
  // A pipe without a reader, or a device file without its device, fails the open for writing
  // before its type can be read; it is no regular file either way.
  if (!file && file.error() == std::errc::no_such_device_or_address)
    return refuse_path(std::string(kOnlyRegularFiles));
  if (!file)
    return fs_failure(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0)
    return fs_failure(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode))
    return refuse_path(std::string(kOnlyRegularFiles));
  return std::move(*file);
}

Result<std::string> normalize_request_path(std::string_view root, std::string_view path) {
  PathParts target = normalize_lexically(root, path, kStyle);
  if (!is_absolute(target, kStyle)) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (!error)
      target = normalize_lexically(here.string(), path_text(target, kStyle), kStyle);
  }
  if (!starts_with(target, split_path(root, kStyle)))
    return fail(ErrorKind::kDenied, std::string(path) + " is outside the folder you allowed.");
  return path_text(target, kStyle);
}

}  // namespace tellune::local_work
