#pragma once

// What a backend offers for menus beyond the tray: popping a menu up over a window.

#include <string>

#include "base/result.hpp"
#include "framework/menu.hpp"

namespace tellune::framework {

class MenuBackend {
 public:
  virtual ~MenuBackend() = default;
  // Shows `menu` over the window labelled `window_label`, at the mouse pointer. Returns once
  // it is shown; a choice reaches the backend's `MenuChoices` later. Fails when there is no
  // such window.
  virtual Result<void> popup(const Menu& menu, const std::string& window_label) = 0;
};

}  // namespace tellune::framework
