#pragma once

// Threads that must never wait on a disk flush, the keyring, a child's exit or the network (the
// window system's main loop) say so while they run their loop, and calls that may wait say that
// they may. In debug builds a call that may wait, made on such a thread, ends the process with a
// line naming the call and its caller: a wait that freezes the windows only when a disk or a
// keyring is slow then shows the first time its path runs, on any machine.

#include <source_location>
#include <string_view>

namespace tellune::async {

// While one lives on a thread, the thread may not wait (see assert_blocking_allowed). Scopes
// nest; each belongs to the thread that made it.
class ScopedDisallowBlocking {
 public:
  ScopedDisallowBlocking();
  ~ScopedDisallowBlocking();
  ScopedDisallowBlocking(const ScopedDisallowBlocking&) = delete;
  ScopedDisallowBlocking& operator=(const ScopedDisallowBlocking&) = delete;
};

// Lets a thread that may not wait make one wait that the design keeps on it, for as long as it
// lives. Each use says where and why; there are few.
class ScopedAllowBlocking {
 public:
  ScopedAllowBlocking();
  ~ScopedAllowBlocking();
  ScopedAllowBlocking(const ScopedAllowBlocking&) = delete;
  ScopedAllowBlocking& operator=(const ScopedAllowBlocking&) = delete;

 private:
  int disallowed_;
};

// Whether the calling thread may wait: false inside a ScopedDisallowBlocking.
bool blocking_allowed();

// Said by a call that may wait (`what`: "A settings write", "A keychain call"). In debug builds,
// on a thread that may not wait, writes "{what} waited on a thread that must not wait
// ({file}:{line} in {function})" to standard error and aborts; otherwise nothing.
void assert_blocking_allowed(std::string_view what,
                             std::source_location caller = std::source_location::current());

}  // namespace tellune::async
