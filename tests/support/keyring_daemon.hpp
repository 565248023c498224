#pragma once

// Restarts the secret service of the test's private session (see with_keyring.sh) as a new
// login would: the running gnome-keyring ends, and a new one reads the keyring from disk,
// locked, or unlocked with the password the wrapper gave it. The new daemon ends with the
// object; the next restart starts another.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/process.hpp"
#include "tests/support/line_reader.hpp"

namespace tellune::testing {

// The login keyring's password in with_keyring.sh.
inline constexpr std::string_view kTestKeyringPassword = "tellune-test";

class RestartedKeyring {
 public:
  enum class Unlock { kNo, kWithPassword };
  explicit RestartedKeyring(Unlock unlock);

 private:
  platform::Child daemon_;
};

// Ends the running keyring daemon, if any, and returns once the secret service is gone from the
// bus; nothing starts another until a RestartedKeyring does.
void end_keyring_daemon();

// Locks the default collection of the running keyring, as the desktop's lock does; nobody can
// answer an unlock prompt without a display, so it stays locked until the daemon restarts.
void lock_keyring();

// The running keyring daemon stopped (SIGSTOP) while the object lives, as a hung one would be:
// calls to it wait and get no answer. It goes on (SIGCONT) when the object ends.
class StoppedKeyring {
 public:
  StoppedKeyring();
  ~StoppedKeyring();
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

 private:
  int pid_;
};

// The running keyring daemon with its next save to disk held for `delay` (a delay strace
// injects into the daemon's first link(2), with which each save of its keyring file begins), as
// on a slow disk: the call that asked for the save gets its answer only after that, past a
// caller's bound, and the save is done all the same. Taking the daemon again after the object
// ends needs no further wait.
class SlowKeyring {
 public:
  // Returns once the daemon is held for its next save.
  explicit SlowKeyring(std::chrono::milliseconds delay);
  ~SlowKeyring();
  SlowKeyring(const SlowKeyring&) = delete;
  SlowKeyring& operator=(const SlowKeyring&) = delete;

  // Waits (up to a minute) until the held save has been done.
  void wait_saved();

 private:
  platform::Child tracer_;
  platform::UniqueFd trace_;
  LineReader lines_;
  bool saved_ = false;
};

// The desktop's keyring prompter on the test's display (DISPLAY), as a logged-in session has
// it: the daemon's unlock prompts show as its windows and wait for a person. It ends with the
// object.
class KeyringPrompter {
 public:
  // Returns once the prompter has taken its bus name.
  KeyringPrompter();
  // Whether a prompt shows on the display.
  bool prompting() const;

 private:
  platform::Child prompter_;
};

}  // namespace tellune::testing
