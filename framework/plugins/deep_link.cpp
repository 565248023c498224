#include "framework/plugins/deep_link.hpp"

#include <boost/json.hpp>
#include <cctype>
#include <utility>

#include "framework/plugins/desktop_entry.hpp"
#include "framework/plugins/plugin_files.hpp"
#include "framework/plugins/xdg.hpp"
#include "platform/process.hpp"

namespace tellune::framework {
namespace {

bool is_deep_link(std::string_view arg) {
  if (arg.size() <= kDeepLinkScheme.size() || arg[kDeepLinkScheme.size()] != ':')
    return false;
  for (std::size_t i = 0; i < kDeepLinkScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kDeepLinkScheme[i])
      return false;
  }
  return true;
}

// Runs a helper of the desktop environment, found on PATH, and waits for it. A missing or
// failing helper is not an error: the entry is picked up at the next login all the same.
void run_helper(std::string program, std::vector<std::string> args) {
  Result<platform::Child> child = platform::start_child(
      {.program = std::move(program), .args = std::move(args), .in = platform::Stdio::null()});
  if (child)
    (void)child->wait();
}

}  // namespace

std::vector<std::string> deep_links_in(std::span<const std::string> args) {
  std::vector<std::string> links;
  for (const std::string& arg : args) {
    if (is_deep_link(arg))
      links.push_back(arg);
  }
  return links;
}

DeepLinks::DeepLinks(std::span<const std::string> start_args, Emit emit)
    : emit_(std::move(emit)), current_(deep_links_in(start_args)) {}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  if (current_.empty())
    return std::nullopt;
  return current_;
}

void DeepLinks::handle_args(std::span<const std::string> args) {
  auto links = deep_links_in(args);
  if (links.empty())
    return;
  {
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  emit_(kDeepLinkEvent, boost::json::serialize(boost::json::value_from(links)));
}

Result<std::filesystem::path> scheme_handler_path() {
  auto data = xdg::data_home();
  if (!data)
    return std::unexpected(data.error());
  return *data / "applications" / kDesktopFileName;
}

Result<std::filesystem::path> install_scheme_handler(const std::filesystem::path& program,
                                                     const AppIcon& icon) {
  if (!program.is_absolute())
    return fail("The scheme handler needs the program's absolute path, not " + program.string() +
                ".");
  const auto path = scheme_handler_path();
  if (!path)
    return path;
  const std::string mime = "x-scheme-handler/" + std::string(kDeepLinkScheme);
  auto text = render_desktop_entry({.name = "Tellune",
                                    .command = {program.string()},
                                    .field_code = "%u",
                                    .mime_type = mime + ";",
                                    .no_display = true});
  if (!text)
    return std::unexpected(text.error());
  if (auto installed = install_app_icon(icon); !installed)
    return std::unexpected(installed.error());
  if (auto written = write_plugin_file(*path, *text); !written)
    return std::unexpected(written.error());
  run_helper("update-desktop-database", {path->parent_path().string()});
  run_helper("xdg-mime", {"default", std::string(kDesktopFileName), mime});
  return path;
}

}  // namespace tellune::framework
