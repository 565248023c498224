#pragma once

// Positions, sizes and colours of windows and web views. Logical pixels are device-independent;
// physical pixels are logical pixels times the scale factor of the window or monitor concerned.

#include <cstdint>

namespace tellune::framework {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A rectangle inside a window, relative to its client area.
struct LogicalBounds {
  LogicalPosition position;
  LogicalSize size;
  friend bool operator==(const LogicalBounds&, const LogicalBounds&) = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A monitor as the window system reports it.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Whether `point` lies in the monitor's area (its left and top edges included).
inline bool contains(const Monitor& monitor, PhysicalPosition point) {
  return point.x >= monitor.position.x && point.y >= monitor.position.y &&
         point.x - monitor.position.x < monitor.size.width &&
         point.y - monitor.position.y < monitor.size.height;
}

}  // namespace tellune::framework
