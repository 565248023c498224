#include "framework/tray.hpp"

#include <boost/json.hpp>
#include <utility>

namespace tellune::framework {

struct TrayIcon::Shared {
  std::string id;
  std::unique_ptr<TrayView> view;
  mutable std::mutex mutex;
  Menu menu;
  std::string tooltip;
};

const std::string& TrayIcon::id() const {
  return shared_->id;
}

std::string TrayIcon::tooltip() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tooltip;
}

Menu TrayIcon::menu() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->menu;
}

// The lock is held across the view call so that two racing changes reach the view in the
// order the model took them.
void TrayIcon::set_tooltip(std::string tooltip) const {
  std::lock_guard lock(shared_->mutex);
  shared_->tooltip = std::move(tooltip);
  shared_->view->show_tooltip(shared_->tooltip);
}

void TrayIcon::set_menu(Menu menu) const {
  std::lock_guard lock(shared_->mutex);
  shared_->menu = std::move(menu);
  shared_->view->show_menu(shared_->menu);
}

void TrayIcon::set_icon(std::vector<std::uint8_t> png) const {
  std::lock_guard lock(shared_->mutex);
  shared_->view->show_icon(png);
}

std::string TrayIcon::dump() const {
  boost::json::object out{{"id", id()}, {"tooltip", tooltip()}};
  out["menu"] = boost::json::parse(dump_menu(menu()));
  return boost::json::serialize(out);
}

Trays::Trays(std::shared_ptr<TrayBackend> backend) : backend_(std::move(backend)) {}

Result<TrayIcon> Trays::create(TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (icons_.contains(options.id))
    return fail("A tray icon with the id " + options.id + " exists already.");
  auto view = backend_->create_tray(options);
  if (!view)
    return std::unexpected(view.error());
  auto shared = std::make_shared<TrayIcon::Shared>();
  shared->id = options.id;
  shared->view = std::move(*view);
  shared->menu = std::move(options.menu);
  shared->tooltip = std::move(options.tooltip);
  TrayIcon icon(std::move(shared));
  icons_.emplace(icon.id(), icon);
  return icon;
}

std::optional<TrayIcon> Trays::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = icons_.find(id);
  if (found == icons_.end())
    return std::nullopt;
  return found->second;
}

}  // namespace tellune::framework
