#include "framework/plugins/window_state.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include "framework/plugins/plugin_files.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;

template <typename T>
void read_number(const json::object& entry, std::string_view key, T& out) {
  const auto* value = entry.if_contains(key);
  if (value == nullptr || !value->is_number())
    return;
  std::error_code ec;
  const auto number = value->to_number<std::int64_t>(ec);
  if (!ec && number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max())
    out = static_cast<T>(number);
}

void read_bool(const json::object& entry, std::string_view key, bool& out) {
  if (const auto* value = entry.if_contains(key); value != nullptr && value->is_bool())
    out = value->get_bool();
}

WindowState read_state(const json::object& entry) {
  WindowState state;
  read_number(entry, "x", state.x);
  read_number(entry, "y", state.y);
  read_number(entry, "width", state.width);
  read_number(entry, "height", state.height);
  read_bool(entry, "maximized", state.maximized);
  read_bool(entry, "fullscreen", state.fullscreen);
  read_bool(entry, "decorated", state.decorated);
  read_bool(entry, "visible", state.visible);
  return state;
}

json::object write_state(const WindowState& state) {
  return {{"x", state.x},
          {"y", state.y},
          {"width", state.width},
          {"height", state.height},
          {"maximized", state.maximized},
          {"fullscreen", state.fullscreen},
          {"decorated", state.decorated},
          {"visible", state.visible}};
}

}  // namespace

WindowStates::WindowStates(std::filesystem::path folder, WindowStateOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

Result<WindowStates> WindowStates::load(std::filesystem::path folder, WindowStateOptions options) {
  WindowStates states(std::move(folder), std::move(options));
  std::ifstream in(states.file(), std::ios::binary);
  if (!in)
    return states;
  std::ostringstream text;
  text << in.rdbuf();
  std::error_code ec;
  const json::value root = json::parse(text.str(), ec);
  if (ec || !root.is_object())
    return fail("The window state file " + states.file().string() + " is not a JSON object.");
  for (const auto& [label, entry] : root.get_object()) {
    if (entry.is_object())
      states.states_[std::string(label)] = read_state(entry.get_object());
  }
  return states;
}

bool WindowStates::excluded(const std::string& label) const {
  return std::ranges::find(options_.excluded, label) != options_.excluded.end();
}

WindowRestore WindowStates::restore(const std::string& label) const {
  WindowRestore restore;
  const auto found = states_.find(label);
  if (excluded(label) || found == states_.end())
    return restore;
  const WindowState& state = found->second;
  if (keeps(kWindowSize) && state.width > 0 && state.height > 0)
    restore.size = {state.width, state.height};
  if (keeps(kWindowPosition))
    restore.position = {state.x, state.y};
  if (keeps(kWindowMaximized))
    restore.maximized = state.maximized;
  if (keeps(kWindowFullscreen))
    restore.fullscreen = state.fullscreen;
  if (keeps(kWindowDecorations))
    restore.decorated = state.decorated;
  if (keeps(kWindowVisible))
    restore.visible = state.visible;
  return restore;
}

void WindowStates::remember(const std::string& label, const WindowState& state) {
  if (excluded(label))
    return;
  WindowState& saved = states_[label];
  if (keeps(kWindowSize)) {
    saved.width = state.width;
    saved.height = state.height;
  }
  if (keeps(kWindowPosition)) {
    saved.x = state.x;
    saved.y = state.y;
  }
  if (keeps(kWindowMaximized))
    saved.maximized = state.maximized;
  if (keeps(kWindowFullscreen))
    saved.fullscreen = state.fullscreen;
  if (keeps(kWindowDecorations))
    saved.decorated = state.decorated;
  if (keeps(kWindowVisible))
    saved.visible = state.visible;
}

Result<void> WindowStates::save() const {
  if (folder_.empty())
    return {};
  json::object root;
  for (const auto& [label, state] : states_)
    root[label] = write_state(state);
  return write_plugin_file(file(), json::serialize(root));
}

}  // namespace tellune::framework
