#pragma once

// Tray icons: an id, a menu, a tooltip text and a picture. The model keeps each of them, so
// that they can be read back whatever the backend shows (Ayatana AppIndicator has no tooltip:
// the GTK backend mirrors it to the indicator's title). Choices in a tray menu reach the
// backend's `MenuChoices`; a tray icon has no click handling of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/menu.hpp"

namespace tellune::framework {

struct TrayOptions {
  std::string id;
  Menu menu;
  std::string tooltip;
  // A PNG picture; empty for none.
  std::vector<std::uint8_t> icon_png;
};

// How one backend shows one tray icon. Calls come from any thread; a view carries them over
// to the main thread itself.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void show_menu(const Menu& menu) = 0;
  virtual void show_tooltip(const std::string& tooltip) = 0;
  virtual void show_icon(const std::vector<std::uint8_t>& png) = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Result<std::unique_ptr<TrayView>> create_tray(const TrayOptions& options) = 0;
};

// A handle to a tray icon, cheap to copy.
class TrayIcon {
 public:
  const std::string& id() const;
  std::string tooltip() const;
  Menu menu() const;
  void set_tooltip(std::string tooltip) const;
  void set_menu(Menu menu) const;
  void set_icon(std::vector<std::uint8_t> png) const;

  // {"id","tooltip","menu":[…dump_menu…]} as JSON text.
  std::string dump() const;

 private:
  friend class Trays;
  struct Shared;
  explicit TrayIcon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The tray icons of the application, by id.
class Trays {
 public:
  explicit Trays(std::shared_ptr<TrayBackend> backend);

  // Fails when the id is taken or the backend cannot show the icon.
  Result<TrayIcon> create(TrayOptions options);
  std::optional<TrayIcon> find(const std::string& id) const;

 private:
  std::shared_ptr<TrayBackend> backend_;
  mutable std::mutex mutex_;
  std::map<std::string, TrayIcon> icons_;
};

}  // namespace tellune::framework
