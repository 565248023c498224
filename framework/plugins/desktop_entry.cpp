#include "framework/plugins/desktop_entry.hpp"

#include "framework/plugins/plugin_files.hpp"
#include "framework/plugins/xdg.hpp"

namespace tellune::framework {
namespace {

bool has_control(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

// One Exec argument: quoted when it holds a reserved character, with the characters that are
// special inside quotes escaped; `%` doubled so that it is never read as a field code.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote)
    out += '"';
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
      out += '\\';
    if (c == '%')
      out += '%';
    out += c;
  }
  if (quote)
    out += '"';
  return out;
}

// The Exec value is itself a string value of the file, whose own escape is the backslash.
std::string string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::string> render_desktop_entry(const DesktopEntry& entry) {
  if (entry.command.empty())
    return fail("A desktop entry needs a program to start.");
  if (has_control(entry.name) || (entry.mime_type && has_control(*entry.mime_type)) ||
      has_control(entry.icon) || has_control(entry.startup_wm_class))
    return fail("A desktop entry cannot hold a control character.");
  std::string exec;
  for (const std::string& arg : entry.command) {
    if (has_control(arg))
      return fail("The program path or an argument holds a control character.");
    if (!exec.empty())
      exec += ' ';
    exec += exec_argument(arg);
  }
  if (!entry.field_code.empty())
    exec += ' ' + entry.field_code;

  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + entry.name + "\n";
  text += "Exec=" + string_value(exec) + "\n";
  text += "Terminal=false\n";
  if (entry.mime_type)
    text += "MimeType=" + *entry.mime_type + "\n";
  if (entry.no_display)
    text += "NoDisplay=true\n";
  if (!entry.icon.empty())
    text += "Icon=" + entry.icon + "\n";
  if (!entry.startup_wm_class.empty())
    text += "StartupWMClass=" + entry.startup_wm_class + "\n";
  return text;
}

Result<void> install_app_icon(const AppIcon& icon) {
  auto data = xdg::data_home();
  if (!data)
    return std::unexpected(data.error());
  const std::filesystem::path theme = *data / "icons" / "hicolor";
  const std::string file = std::string(kAppIconName) + ".png";
  for (const IconPicture& picture : icon) {
    const std::string size = std::to_string(picture.size);
    if (auto written = write_plugin_file(theme / (size + "x" + size) / "apps" / file, picture.png);
        !written)
      return written;
  }
  return {};
}

}  // namespace tellune::framework
