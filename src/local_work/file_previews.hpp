#pragma once

// What the console shows the person of a folder they granted: a bounded listing of what lies
// in it, and the bytes of one file. These are the person's own reads, so any folder grant in
// the settings allows them, read-only ones included; whole-computer and routine grants do not.
// The listing walks at most kPreviewWalkLimit entries, depth first, skipping links and the
// usual dependency and build folders, and answers the kPreviewReplyLimit most recently changed.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::local_work {

inline constexpr std::size_t kPreviewWalkLimit = 2000;
inline constexpr std::size_t kPreviewReplyLimit = 500;
inline constexpr std::size_t kPreviewFileLimit = 10 * 1024 * 1024;

struct PreviewEntry {
  // Relative to the granted folder, joined with "/"; names that are not UTF-8 are decoded
  // with replacement characters.
  std::string path;
  // Null for a folder.
  std::optional<std::uint64_t> size;
  bool is_dir = false;
  // Whole seconds since 1970 (rounded down); null before 1970.
  std::optional<std::int64_t> modified;
};
BOOST_DESCRIBE_STRUCT(PreviewEntry, (), (path, size, is_dir, modified))
TELLUNE_JSON_RECORD(PreviewEntry)

// The stored grant whose path is exactly `root`, as its path; else "{root} is not a folder you
// allowed agents to work in.".
Result<std::string> find_preview_root(const framework::App& app, std::string_view root);

// Blocking: the listing of `folder`. A folder of the walk that cannot be read fails it as
// "{folder}: {err}", naming the folder as "." or "./a/b".
Result<std::vector<PreviewEntry>> list_granted_folder(const std::string& folder);

// Blocking: the bytes of `path` inside `folder`, or "This file exceeds the 10 MiB local
// preview limit.".
Result<std::string> read_preview_file(const std::string& folder, const std::string& path);

// `local_files` and `local_file` (the bytes in standard base64).
boost::asio::awaitable<Result<std::vector<PreviewEntry>>> local_files(framework::App app,
                                                                      std::string root);
boost::asio::awaitable<Result<std::string>> local_file(framework::App app, std::string root,
                                                       std::string path);

}  // namespace tellune::local_work
