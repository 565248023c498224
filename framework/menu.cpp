#include "framework/menu.hpp"

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <utility>

#include "framework/accelerator.hpp"

namespace tellune::framework {

MenuSubscription& MenuSubscription::operator=(MenuSubscription&& other) noexcept {
  if (this != &other) {
    if (cancel_)
      cancel_();
    cancel_ = std::exchange(other.cancel_, {});
  }
  return *this;
}

MenuSubscription::~MenuSubscription() {
  if (cancel_)
    cancel_();
}

struct MenuItem::Shared {
  mutable std::mutex mutex;
  MenuItemState state;
  std::map<int, std::function<void()>> listeners;
  int next_listener = 0;
};

MenuItem::MenuItem(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<MenuItem> MenuItem::create(MenuItemState state) {
  if (state.accelerator) {
    if (auto parsed = parse_accelerator(*state.accelerator); !parsed)
      return fail(*state.accelerator + " is not an accelerator: " + parsed.error().message);
  }
  auto shared = std::make_shared<Shared>();
  shared->state = std::move(state);
  return MenuItem(std::move(shared));
}

Result<MenuItem> MenuItem::make(std::string id, std::string label, bool enabled,
                                std::optional<std::string> accelerator) {
  return create({std::move(id), MenuItemKind::kNormal, std::move(label), enabled, false,
                 std::move(accelerator)});
}

Result<MenuItem> MenuItem::make_check(std::string id, std::string label, bool enabled, bool checked,
                                      std::optional<std::string> accelerator) {
  return create({std::move(id), MenuItemKind::kCheck, std::move(label), enabled, checked,
                 std::move(accelerator)});
}

MenuItem MenuItem::make_quit(std::string label) {
  return *create({kQuitItemId, MenuItemKind::kQuit, std::move(label), true, false, {}});
}

const std::string& MenuItem::id() const {
  return shared_->state.id;
}

MenuItemKind MenuItem::kind() const {
  return shared_->state.kind;
}

MenuItemState MenuItem::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Applies a change under the lock, then tells the listeners outside it, so that a listener
// may read the item again.
template <typename Change>
void MenuItem::change(Change&& apply) const {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(shared_->mutex);
    if (!apply(shared_->state))
      return;
    for (const auto& [key, listener] : shared_->listeners)
      listeners.push_back(listener);
  }
  for (const auto& listener : listeners)
    listener();
}

void MenuItem::set_label(std::string label) const {
  change([&](MenuItemState& state) {
    if (state.label == label)
      return false;
    state.label = std::move(label);
    return true;
  });
}

void MenuItem::set_enabled(bool enabled) const {
  change([&](MenuItemState& state) { return std::exchange(state.enabled, enabled) != enabled; });
}

void MenuItem::set_checked(bool checked) const {
  change([&](MenuItemState& state) {
    return state.kind == MenuItemKind::kCheck && std::exchange(state.checked, checked) != checked;
  });
}

Result<void> MenuItem::set_accelerator(std::optional<std::string> accelerator) const {
  if (accelerator) {
    if (auto parsed = parse_accelerator(*accelerator); !parsed)
      return fail(*accelerator + " is not an accelerator: " + parsed.error().message);
  }
  change([&](MenuItemState& state) {
    if (state.accelerator == accelerator)
      return false;
    state.accelerator = std::move(accelerator);
    return true;
  });
  return {};
}

MenuSubscription MenuItem::on_change(std::function<void()> listener) const {
  int key = 0;
  {
    std::lock_guard lock(shared_->mutex);
    key = shared_->next_listener++;
    shared_->listeners.emplace(key, std::move(listener));
  }
  return MenuSubscription([weak = std::weak_ptr<Shared>(shared_), key] {
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mutex);
      shared->listeners.erase(key);
    }
  });
}

namespace {

std::optional<MenuItem> find_in(const std::vector<MenuEntry>& entries, const std::string& id) {
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry.value); item && item->id() == id)
      return *item;
    if (const auto* submenu = std::get_if<Submenu>(&entry.value)) {
      if (auto found = find_in(submenu->entries, id))
        return found;
    }
  }
  return std::nullopt;
}

boost::json::array dump_entries(const std::vector<MenuEntry>& entries) {
  boost::json::array out;
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
      const MenuItemState state = item->state();
      static constexpr const char* kTypes[] = {"item", "check", "quit"};
      boost::json::object object{{"type", kTypes[static_cast<int>(state.kind)]},
                                 {"id", state.id},
                                 {"label", state.label},
                                 {"enabled", state.enabled}};
      if (state.kind == MenuItemKind::kCheck)
        object["checked"] = state.checked;
      object["accelerator"] =
          state.accelerator ? boost::json::value(*state.accelerator) : boost::json::value(nullptr);
      out.push_back(std::move(object));
    } else if (std::holds_alternative<MenuSeparator>(entry.value)) {
      out.push_back(boost::json::object{{"type", "separator"}});
    } else {
      const auto& submenu = std::get<Submenu>(entry.value);
      out.push_back(boost::json::object{{"type", "submenu"},
                                        {"label", submenu.label},
                                        {"enabled", submenu.enabled},
                                        {"entries", dump_entries(submenu.entries)}});
    }
  }
  return out;
}

}  // namespace

std::optional<MenuItem> find_menu_item(const Menu& menu, const std::string& id) {
  return find_in(menu.entries, id);
}

std::string dump_menu(const Menu& menu) {
  return boost::json::serialize(dump_entries(menu.entries));
}

void MenuChoices::set_handler(Handler handler) {
  handler_ = std::move(handler);
}

void MenuChoices::set_quit(std::function<void()> quit) {
  quit_ = std::move(quit);
}

void MenuChoices::choose(const MenuItem& item) const {
  const MenuItemState state = item.state();
  if (!state.enabled)
    return;
  if (state.kind == MenuItemKind::kQuit) {
    if (quit_)
      quit_();
    return;
  }
  if (state.kind == MenuItemKind::kCheck)
    item.set_checked(!state.checked);
  if (handler_)
    handler_(state.id);
}

}  // namespace tellune::framework
