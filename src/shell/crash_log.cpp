#include "src/shell/crash_log.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "base/async/panic.hpp"
#include "src/shell/crash_log_writer.hpp"
#include "tellune/build_config.hpp"

namespace tellune::shell {
namespace {

// The source location as the entry writes it: "{file}:{line}", cut to fit the buffer.
std::string_view location_text(const std::source_location& where, std::span<char> out) {
  int written = std::snprintf(out.data(), out.size(), "%s:%u", where.file_name(),
                              static_cast<unsigned>(where.line()));
  if (written < 0)
    return {};
  return {out.data(), std::min(static_cast<std::size_t>(written), out.size() - 1)};
}

void on_panic(const async::Panic& failure) noexcept {
  char location[1024];
  crash_writer::record(location_text(failure.location(), location));
  // There is no report of panics before this hook, so it gives the usual one itself.
  std::fprintf(stderr, "thread panicked at %s:%u: %s\n", failure.location().file_name(),
               static_cast<unsigned>(failure.location().line()), failure.message().c_str());
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() noexcept {
  // A panic that nobody caught was written down when it was raised.
  bool panicked = false;
  if (std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const async::Panic&) {
      panicked = true;
    } catch (...) {
    }
  }
  crash_writer::record_fatal(panicked ? std::string_view() : "uncaught exception");
  if (previous_terminate != nullptr)
    previous_terminate();
  std::abort();
}

}  // namespace

std::string_view log_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  return crash_writer::line_start_tail(text.substr(text.size() - limit));
}

void install_panic_hook(const framework::App& app) {
  Result<std::filesystem::path> folder = app.data_dir();
  if (!folder)
    return;
  if (!crash_writer::configure(folder->string(), build::kVersion))
    return;
  async::install_panic_hook(on_panic);
  previous_terminate = std::set_terminate(on_terminate);
  crash_writer::install_signal_handlers();
}

}  // namespace tellune::shell
