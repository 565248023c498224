#pragma once

// Panics: failures that must never happen, as opposed to errors that reach a person.
// `panic(message)` reports the failure to the installed hook (the crash log) and throws a
// Panic, which every command body, task and blocking job catches at its edge: the call
// fails, the process goes on.
//
// Panic deliberately does not derive from std::exception, so that the edges that turn
// library exceptions into a person's error text do not mistake a panic for one of those.

#include <source_location>
#include <string>
#include <utility>

namespace tellune::async {

class Panic {
 public:
  Panic(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}

  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

// Called by panic() before it throws, on the panicking thread. Must not throw.
using PanicHook = void (*)(const Panic&) noexcept;

// Installs the process-wide hook; the shell does this once at start-up. Answers false, and
// changes nothing, when a hook is already installed.
//
// The hook is process-wide because panic() is called from any thread at any depth, where no
// application handle is at hand. It is a single atomic function pointer, set once and never
// changed, which is lock-free and so can also be read from a fatal-signal or terminate
// handler on the way to the crash log.
bool install_panic_hook(PanicHook hook) noexcept;

// The installed hook, or null.
PanicHook installed_panic_hook() noexcept;

// Reports the failure to the hook, if any, and throws a Panic carrying the message and the
// caller's source location.
[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

}  // namespace tellune::async
