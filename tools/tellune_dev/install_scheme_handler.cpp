// tellune-dev install-scheme-handler PROGRAM: installs the application's icon and writes the
// desktop entry that makes PROGRAM the handler of morvik:// links for this user, as the run
// command's install step does. Prints
// {"ok":true,"value":"<entry path>"} or {"ok":false,"error":"…"}.

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "framework/plugins/deep_link.hpp"
#include "src/app/app_icon.hpp"
#include "tools/tellune_dev/command.hpp"

namespace tellune::dev {

int run_install_scheme_handler(Args args) {
  if (args.size() != 1) {
    std::fputs("usage: tellune-dev install-scheme-handler PROGRAM\n", stderr);
    return 2;
  }
  std::error_code ec;
  const auto program = std::filesystem::absolute(std::filesystem::path(args[0]), ec);
  const auto installed =
      ec ? Result<std::filesystem::path>(fail("Cannot resolve " + std::string(args[0]) + "."))
         : framework::install_scheme_handler(program.lexically_normal(),
                                             app::app_icon(app::kThemeIconLargest));
  const boost::json::object out =
      installed ? boost::json::object{{"ok", true}, {"value", installed->string()}}
                : boost::json::object{{"ok", false}, {"error", installed.error().message}};
  std::puts(boost::json::serialize(out).c_str());
  return installed ? 0 : 1;
}

}  // namespace tellune::dev
