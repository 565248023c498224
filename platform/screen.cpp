#include "platform/screen.hpp"

#include <algorithm>
#include <utility>

namespace tellune::platform {
namespace {

// Forgets the newest record of `item`: a key pressed twice goes up once per release.
template <typename T>
void forget(std::vector<T>& held, const T& item) {
  const auto found = std::find(held.rbegin(), held.rend(), item);
  if (found != held.rend())
    held.erase(std::next(found).base());
}

}  // namespace

Input::Input(std::unique_ptr<InputDevice> device) : device_(std::move(device)) {}

Input::~Input() {
  if (!device_)
    return;
  // Best effort: the action has already answered, and a key that cannot be released now
  // cannot be released later either.
  for (auto key = keys_.rbegin(); key != keys_.rend(); ++key)
    (void)device_->key(*key, false);
  for (auto button = buttons_.rbegin(); button != buttons_.rend(); ++button)
    (void)device_->button(*button, false);
}

Result<void> Input::move_to(int x, int y) {
  return device_->move_to(x, y);
}

Result<void> Input::press(MouseButton button) {
  Result<void> pressed = device_->button(button, true);
  if (pressed)
    buttons_.push_back(button);
  return pressed;
}

// A release that fails leaves the button held, so that closing tries it once more.
Result<void> Input::release(MouseButton button) {
  Result<void> released = device_->button(button, false);
  if (released)
    forget(buttons_, button);
  return released;
}

Result<void> Input::wheel(bool vertical, std::int64_t notches) {
  return device_->wheel(vertical, notches);
}

Result<void> Input::press(const Key& key) {
  Result<void> pressed = device_->key(key, true);
  if (pressed)
    keys_.push_back(key);
  return pressed;
}

Result<void> Input::release(const Key& key) {
  Result<void> released = device_->key(key, false);
  if (released)
    forget(keys_, key);
  return released;
}

Result<void> Input::type(std::u32string_view text, const std::function<bool()>& stopped) {
  if (text.find(U'\0') != std::u32string_view::npos)
    return fail("the text holds a NUL character");
  return device_->type(text, stopped);
}

}  // namespace tellune::platform
