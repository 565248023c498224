#include "framework/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "base/text.hpp"

namespace tellune::framework {
namespace {

std::optional<std::uint8_t> modifier(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 12> kModifiers{{
      {"cmdorctrl", kModControl},
      {"commandorcontrol", kModControl},
      {"ctrl", kModControl},
      {"control", kModControl},
      {"alt", kModAlt},
      {"option", kModAlt},
      {"altgr", kModAltGr},
      {"shift", kModShift},
      {"super", kModSuper},
      {"meta", kModSuper},
      {"cmd", kModSuper},
      {"command", kModSuper},
  }};
  for (const auto& [text, bit] : kModifiers) {
    if (text == name)
      return bit;
  }
  return std::nullopt;
}

std::optional<std::string> keysym(std::string_view key) {
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    return ascii_lower(key);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kKeys{{
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Prior"},
      {"pagedown", "Next"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"plus", "plus"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"\\", "backslash"},
      {"-", "minus"},
      {"=", "equal"},
      {"`", "grave"},
      {"minus", "minus"},
      {"equal", "equal"},
      {"comma", "comma"},
  }};
  const std::string name = ascii_lower(key);
  for (const auto& [text, sym] : kKeys) {
    if (text == name)
      return std::string(sym);
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    const std::string digits = name.substr(1);
    if (std::ranges::all_of(digits, [](unsigned char c) { return std::isdigit(c); }) &&
        digits[0] != '0') {
      const int n = std::stoi(digits);
      if (n >= 1 && n <= 24)
        return "F" + digits;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty())
    return fail("empty accelerator");
  Accelerator accelerator;
  std::size_t start = 0;
  for (;;) {
    // A "+" right after a separator (or at the start) is the key itself only when it ends the
    // text, as in "Ctrl++"; elsewhere it marks an empty part.
    std::size_t end = text.find('+', start);
    if (end == start && end + 1 == text.size())
      end = std::string_view::npos;
    const std::string_view part = text.substr(start, end - start);
    if (part.empty())
      return fail("empty part in \"" + std::string(text) + "\"");
    if (end == std::string_view::npos) {
      const auto sym = keysym(part == "+" ? std::string_view("plus") : part);
      if (!sym)
        return fail("unknown key \"" + std::string(part) + "\"");
      accelerator.keysym = *sym;
      return accelerator;
    }
    const auto bit = modifier(ascii_lower(part));
    if (!bit)
      return fail("unknown modifier \"" + std::string(part) + "\"");
    if ((accelerator.modifiers & *bit) != 0)
      return fail("modifier \"" + std::string(part) + "\" given twice");
    accelerator.modifiers |= *bit;
    start = end + 1;
  }
}

}  // namespace tellune::framework
