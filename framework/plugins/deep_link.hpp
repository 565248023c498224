#pragma once

// Deep links of the application's scheme `morvik`. The operating system learns that this
// program handles the scheme from a desktop entry with `MimeType=x-scheme-handler/morvik;` and
// `Exec=<program> %u`, written by `install_scheme_handler`; it then starts the program with the
// link as an argument. Links given at start are kept as the current links; links that a second
// copy hands over (see single_instance) are raised as the event "deep-link://new-url" with a
// JSON array of the link texts, in order.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app_icon.hpp"

namespace tellune::framework {

inline constexpr std::string_view kDeepLinkScheme = "morvik";
inline constexpr char kDeepLinkEvent[] = "deep-link://new-url";

// The arguments that are links of the scheme (the scheme matched without regard to case), in
// order.
std::vector<std::string> deep_links_in(std::span<const std::string> args);

class DeepLinks {
 public:
  // Raises an event to the application: its name and its JSON payload text.
  using Emit = std::function<void(std::string_view event, std::string payload)>;

  // `start_args` are the program's arguments without the program name.
  DeepLinks(std::span<const std::string> start_args, Emit emit);

  // The links of the latest start or hand-over; none when it carried no link.
  std::optional<std::vector<std::string>> current() const;

  // A second copy's arguments: when they hold links, they become the current links and the
  // event is raised with them. Arguments without links change nothing.
  void handle_args(std::span<const std::string> args);

 private:
  Emit emit_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

// Where the scheme handler entry goes: `<data home>/applications/com.brisca.tellune.desktop`.
Result<std::filesystem::path> scheme_handler_path();

// Puts `icon` into this user's icon theme (install_app_icon), writes the scheme handler entry for
// `program` (an absolute path) and, where the host has the tools, refreshes the desktop database
// and makes the entry the scheme's default handler (`update-desktop-database`, `xdg-mime
// default`). Gives the entry's path.
Result<std::filesystem::path> install_scheme_handler(const std::filesystem::path& program,
                                                     const AppIcon& icon);

}  // namespace tellune::framework
