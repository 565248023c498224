// tellune-dev crash: installs the crash log on a headless application (crash.log in its data
// folder, from XDG_DATA_HOME) and then fails in the way asked, to check the log from outside.
//   crash panic            a panic caught at its edge, as a command's; prints {"survived":true}
//   crash uncaught-panic   a panic that nobody catches (std::terminate)
//   crash throw            an uncaught exception that is not a panic
//   crash segv             a fault on an invalid address
//   crash abort            abort()

#include <boost/json/object.hpp>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/async/panic.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "src/shell/crash_log.hpp"
#include "tools/tellune_dev/command.hpp"
#include "tools/tellune_dev/print.hpp"

namespace tellune::dev {
namespace {

constexpr std::string_view kCrashUsage = "crash panic|uncaught-panic|throw|segv|abort";

// A store to an address that is never mapped: the low page.
[[noreturn]] void fault() {
  *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
  std::abort();
}

}  // namespace

int run_crash(Args args) {
  if (args.size() != 1)
    return print_usage(kCrashUsage);
  const std::string_view mode = args[0];
  Result<framework::App> app = framework::App::create(
      std::make_unique<framework::headless::HeadlessBackend>(), framework::AppConfig{});
  if (!app)
    return print_error(app.error().message);
  shell::install_panic_hook(*app);

  if (mode == "panic") {
    try {
      async::panic("a message that must not reach the log");
    } catch (const async::Panic&) {
    }
    return print_json(boost::json::object{{"survived", true}});
  }
  if (mode == "uncaught-panic")
    async::panic("a message that must not reach the log");
  if (mode == "throw")
    throw std::runtime_error("a message that must not reach the log");
  if (mode == "segv")
    fault();
  if (mode == "abort")
    std::abort();
  return print_usage(kCrashUsage);
}

}  // namespace tellune::dev
