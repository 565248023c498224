#pragma once

// Window state kept across runs in `.window-state.json` in the configuration folder: per
// window label, its size, position, maximised, full-screen, decorated and visible state. What
// is saved and restored is limited by flags, and some windows can be left out altogether.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tellune::framework {

inline constexpr char kWindowStateFileName[] = ".window-state.json";

enum WindowStateFlag : std::uint32_t {
  kWindowSize = 1 << 0,
  kWindowPosition = 1 << 1,
  kWindowMaximized = 1 << 2,
  kWindowVisible = 1 << 3,
  kWindowDecorations = 1 << 4,
  kWindowFullscreen = 1 << 5,
  kWindowAllStates = (1 << 6) - 1,
};

// One window as it was last seen. The size and position are those of the window when neither
// maximised nor full screen, in logical pixels.
struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool visible = true;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// What to apply to a window after it is created; each member is set only when it was saved
// and its flag is kept.
struct WindowRestore {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<bool> decorated;
  std::optional<bool> visible;

  friend bool operator==(const WindowRestore&, const WindowRestore&) = default;
};

struct WindowStateOptions {
  // Windows whose state is neither saved nor restored, by exact label.
  std::vector<std::string> excluded;
  // The WindowStateFlag bits that are saved and restored.
  std::uint32_t flags = kWindowAllStates;
};

class WindowStates {
 public:
  // Reads `folder/.window-state.json`. A missing file gives no states; a file that is not a
  // JSON object of window states is an error (the caller may go on with `WindowStates` made
  // empty by the constructor).
  static Result<WindowStates> load(std::filesystem::path folder, WindowStateOptions options);
  // States kept in `folder`; with an empty `folder` they are kept in memory only.
  WindowStates(std::filesystem::path folder, WindowStateOptions options);

  // What to restore for the window `label`; nothing for an excluded window or one never saved.
  WindowRestore restore(const std::string& label) const;
  // Keeps the state of `label` in memory; an excluded window is ignored. The flags not kept
  // leave the earlier saved values of those members unchanged.
  void remember(const std::string& label, const WindowState& state);
  // Writes every kept state to the file as a whole (nothing without a folder).
  Result<void> save() const;
  // Whether no window's state is known, neither read nor remembered.
  bool empty() const { return states_.empty(); }

  std::filesystem::path file() const { return folder_ / kWindowStateFileName; }

 private:
  bool excluded(const std::string& label) const;
  bool keeps(std::uint32_t flag) const { return (options_.flags & flag) != 0; }

  std::filesystem::path folder_;
  WindowStateOptions options_;
  std::map<std::string, WindowState> states_;
};

}  // namespace tellune::framework
