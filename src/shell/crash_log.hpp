#pragma once

// The crash log: one line in `crash.log` of the application data folder for every panic, and
// for the crashes that end the process (an uncaught exception reaching std::terminate, a fatal
// signal), so that a person can send what happened and when even though the process is gone.
//
// An entry is "[{unix seconds}] v{version} panic at {location}\n": the location is the
// panic's source file and line ("src/x.cpp:42"), "uncaught exception" for std::terminate and
// "signal SIGSEGV" (and so on) for a fatal signal. The panic's message is never recorded. The
// log stays small: before an entry is added to a file larger than 64 KiB, the file is cut to
// at most its last 32 KiB, beginning at a line start.
//
// Writing an entry uses async-signal-safe calls only and allocates nothing, because the same
// writer runs inside a fatal-signal handler. Nothing that goes wrong while writing is reported:
// the entry is skipped (or left partial when a write breaks off).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/app.hpp"

namespace tellune::shell {

// A log larger than this is cut before the next entry; one of exactly this size is not.
inline constexpr std::size_t kCrashLogLimit = 65536;
// The most a cut log keeps.
inline constexpr std::size_t kCrashLogKeep = 32768;

// The part of `text` to keep under `limit` bytes: the text itself when it is no longer, else its
// last `limit` bytes, moved forward past UTF-8 continuation bytes and then to just after the
// first line feed when the kept part holds one. Works on any bytes, UTF-8 or not.
std::string_view log_tail(std::string_view text, std::size_t limit);

// Appends one entry for `location` to `{folder}/crash.log` with the given version, creating the
// folder with its parents and cutting an oversized file first (through a temporary sibling
// renamed over it, so a failed cut leaves the old log whole and adds no entry). `folder` is a
// NUL-terminated path. Async-signal-safe; never fails.
void append_crash_entry(const char* folder, std::string_view version,
                        std::string_view location) noexcept;

// Installs the crash log for the process, once: the panic hook (which writes the entry and then
// reports the panic on standard error as "thread panicked at {file}:{line}: {message}"), a
// terminate handler and handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that each leave
// one entry and then pass on to the handler installed before them. Does nothing when the
// application data folder cannot be resolved, or when the crash log is already installed.
void install_panic_hook(const framework::App& app);

}  // namespace tellune::shell
