#include "framework/headless/headless_menu.hpp"

#include <utility>

#include "base/async/blocking_call.hpp"

namespace tellune::framework {

struct HeadlessMenus::Shown {
  mutable std::mutex mutex;
  Menu menu;
};

namespace {

class HeadlessTrayView final : public TrayView {
 public:
  explicit HeadlessTrayView(std::shared_ptr<HeadlessMenus::Shown> shown)
      : shown_(std::move(shown)) {}
  void show_menu(const Menu& menu) override {
    std::lock_guard lock(shown_->mutex);
    shown_->menu = menu;
  }
  // The model keeps the tooltip and there is no picture to draw.
  void show_tooltip(const std::string&) override {}
  void show_icon(const std::vector<std::uint8_t>&) override {}

 private:
  std::shared_ptr<HeadlessMenus::Shown> shown_;
};

}  // namespace

HeadlessMenus::HeadlessMenus(std::shared_ptr<const MenuChoices> choices)
    : choices_(std::move(choices)) {}

Result<std::unique_ptr<TrayView>> HeadlessMenus::create_tray(const TrayOptions& options) {
  auto shown = std::make_shared<Shown>();
  shown->menu = options.menu;
  std::lock_guard lock(mutex_);
  trays_[options.id] = shown;
  return std::make_unique<HeadlessTrayView>(std::move(shown));
}

Result<void> HeadlessMenus::popup(const Menu& menu, const std::string& window_label) {
  std::lock_guard lock(mutex_);
  popups_.push_back({window_label, menu});
  return {};
}

Result<void> HeadlessMenus::choose(const std::string& tray_id, const std::string& item_id) const {
  std::optional<MenuItem> item;
  {
    std::lock_guard lock(mutex_);
    if (tray_id.empty()) {
      if (popups_.empty())
        return fail("No menu has been popped up.");
      item = find_menu_item(popups_.back().menu, item_id);
    } else {
      const auto found = trays_.find(tray_id);
      const auto shown = found == trays_.end() ? nullptr : found->second.lock();
      if (!shown)
        return fail("There is no tray icon " + tray_id + ".");
      std::lock_guard shown_lock(shown->mutex);
      item = find_menu_item(shown->menu, item_id);
    }
  }
  if (!item)
    return fail("The menu has no item " + item_id + ".");
  if (!item->state().enabled)
    return fail("The menu item " + item_id + " is disabled.");
  // The person's click, handled on the event loop, which may not wait.
  const async::ScopedDisallowBlocking loop;
  choices_->choose(*item);
  return {};
}

std::vector<PopupRecord> HeadlessMenus::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

}  // namespace tellune::framework
