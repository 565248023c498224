#pragma once

// Menus as a model: items, check items, submenus, separators and the predefined quit item.
// A `MenuItem` is a shared handle: the same item may stand in several menus at once, and a
// change made through any handle (label, enabled, checked, accelerator) reaches every menu
// that shows it, since backends subscribe to the item's changes. Items may be changed from any
// thread; backends carry each change over to the main thread.
//
// Every choice of an item in any menu reaches one handler, on the main thread, with the
// item's id (`MenuChoices`). Choosing the quit item ends the application instead.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tellune::framework {

enum class MenuItemKind { kNormal, kCheck, kQuit };

// The id the predefined quit item carries.
inline constexpr char kQuitItemId[] = "quit";

// A copy of an item's state at one moment.
struct MenuItemState {
  std::string id;
  MenuItemKind kind = MenuItemKind::kNormal;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;

  friend bool operator==(const MenuItemState&, const MenuItemState&) = default;
};

// Keeps a change listener registered for as long as it lives.
class MenuSubscription {
 public:
  MenuSubscription() = default;
  explicit MenuSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  MenuSubscription(MenuSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  MenuSubscription& operator=(MenuSubscription&& other) noexcept;
  ~MenuSubscription();

 private:
  std::function<void()> cancel_;
};

class MenuItem {
 public:
  // A plain item. The accelerator is checked against the accelerator notation.
  static Result<MenuItem> make(std::string id, std::string label, bool enabled,
                               std::optional<std::string> accelerator = std::nullopt);
  static Result<MenuItem> make_check(std::string id, std::string label, bool enabled, bool checked,
                                     std::optional<std::string> accelerator = std::nullopt);
  // The predefined quit item, id `kQuitItemId`.
  static MenuItem make_quit(std::string label);

  const std::string& id() const;
  MenuItemKind kind() const;
  MenuItemState state() const;

  void set_label(std::string label) const;
  void set_enabled(bool enabled) const;
  // Ignored for items that are not check items.
  void set_checked(bool checked) const;
  // Sets or, with none, removes the accelerator; fails on text that is not an accelerator.
  Result<void> set_accelerator(std::optional<std::string> accelerator) const;

  // `listener` runs on the thread that made the change, after it was made.
  MenuSubscription on_change(std::function<void()> listener) const;

  friend bool operator==(const MenuItem& a, const MenuItem& b) { return a.shared_ == b.shared_; }

 private:
  struct Shared;
  explicit MenuItem(std::shared_ptr<Shared> shared);
  static Result<MenuItem> create(MenuItemState state);
  template <typename Change>
  void change(Change&& apply) const;

  std::shared_ptr<Shared> shared_;
};

struct MenuSeparator {
  friend bool operator==(const MenuSeparator&, const MenuSeparator&) = default;
};

struct MenuEntry;

struct Submenu {
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};

struct MenuEntry {
  std::variant<MenuItem, MenuSeparator, Submenu> value;
};

// A menu is its entries, top to bottom.
struct Menu {
  std::vector<MenuEntry> entries;
};

// Finds the item with `id` in `menu` or its submenus.
std::optional<MenuItem> find_menu_item(const Menu& menu, const std::string& id);

// The model as JSON text, for tests and tellune-dev: an array of entries, each
// {"type":"item"|"check"|"quit","id","label","enabled","checked"(check items),"accelerator"},
// {"type":"separator"} or {"type":"submenu","label","enabled","entries":[…]}.
std::string dump_menu(const Menu& menu);

// The one place menu choices go. Backends call `choose` on the main thread.
class MenuChoices {
 public:
  using Handler = std::function<void(const std::string& id)>;

  void set_handler(Handler handler);
  void set_quit(std::function<void()> quit);
  // Runs the quit hook for the quit item and the handler for every other item. A check item
  // has its check mark flipped before the handler runs, as a click does.
  void choose(const MenuItem& item) const;

 private:
  Handler handler_;
  std::function<void()> quit_;
};

}  // namespace tellune::framework
