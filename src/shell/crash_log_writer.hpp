#pragma once

// Inside the crash log: the process-wide writer state that the panic hook, the terminate
// handler and the signal handlers share. Set once by `configure` before any handler is
// installed, read-only afterwards, so the handlers read it without a lock.

#include <span>
#include <string_view>

namespace tellune::shell::crash_writer {

// Keeps the folder and the version for every later entry. False, changing nothing, when the
// writer is already configured or the texts do not fit.
bool configure(std::string_view folder, std::string_view version);

// Appends an entry for `location` with the configured folder and version; nothing before
// `configure`. For panics, which the process survives: any number of threads at once.
void record(std::string_view location) noexcept;

// For crashes that end the process: only the first caller of the process writes (an empty
// `location` writes nothing but still counts), so that std::terminate followed by the SIGABRT
// of abort() leaves one entry.
void record_fatal(std::string_view location) noexcept;

// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on an alternate stack for the
// calling thread, each passing on to the handler it replaced.
void install_signal_handlers();

// The steps of `log_tail` after the first cut: past UTF-8 continuation bytes, then past the
// first line feed when there is one.
std::string_view line_start_tail(std::string_view window);

// `append_crash_entry` with caller-owned room for the kept part of a cut log (at least
// kCrashLogKeep bytes).
void append_entry(const char* folder, std::string_view version, std::string_view location,
                  std::span<char> scratch) noexcept;

}  // namespace tellune::shell::crash_writer
