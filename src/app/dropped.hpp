#pragma once

// Files handed to the console's chat. Shared files are dropped on the floating character: the
// shell keeps their paths, brings the console up and tells its page, which takes them with
// `take_shared`. Captured files would come with the context of a quick-ask request; this
// platform captures no context, so that list only ever empties.

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::app {

// At most this many shared files are taken per hand-over; the paths beyond are refused.
inline constexpr std::size_t kMaxSharedFiles = 10;
// The largest shared file taken, in bytes (20 MiB).
inline constexpr std::size_t kMaxSharedFileSize = 20'971'520;

// Managed states, registered empty by the assembly: the paths in hand-over order.
struct Dropped {
  std::vector<std::string> paths;
};
struct CapturedFiles {
  std::vector<std::string> paths;
};

struct SharedFile {
  std::string name;
  std::string mimeType;
  // The bytes in standard padded base64.
  std::string data;
};
BOOST_DESCRIBE_STRUCT(SharedFile, (), (name, mimeType, data))
TELLUNE_JSON_RECORD(SharedFile)

struct SharedFiles {
  std::string text;
  std::vector<SharedFile> files;
  // The names of the files not taken (unreadable, not a regular file, too large, or beyond the
  // tenth), in path order; the reason is not told.
  std::vector<std::string> refused;
};
BOOST_DESCRIBE_STRUCT(SharedFiles, (), (text, files, refused))
TELLUNE_JSON_RECORD(SharedFiles)

// What the quick-ask panel is told of the captured context: always empty here.
struct QuickAskContext {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> selection;
  std::optional<std::string> clipboard;
  std::vector<std::string> files;
  bool accessibility = false;
};
BOOST_DESCRIBE_STRUCT(QuickAskContext, (),
                      (app, window, selection, clipboard, files, accessibility))
TELLUNE_JSON_RECORD(QuickAskContext)

// A drop on the floating character: keeps the paths of existing regular files (links
// followed), then shows the console and sends its page "desktop:dropped". A drop with no such
// file does nothing.
void emit_dropped(const framework::App& app, const std::vector<std::string>& paths);

// Takes every path dropped since the last call and reads the files: none when nothing was
// dropped; "poisoned lock: another task failed inside" when the list cannot be trusted.
Result<std::optional<SharedFiles>> take_shared(const framework::App& app);

// Empties the captured files; the reply is always an empty list here.
Result<boost::json::value> take_context_files(const framework::App& app);

// Empties the captured files and gives the context the quick-ask panel is shown with.
QuickAskContext captured_files_summary(const framework::App& app);

}  // namespace tellune::app
