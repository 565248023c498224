#pragma once

// Restarts the secret service of the test's private session (see with_keyring.sh) as a new
// login would: the running gnome-keyring ends, and a new one reads the keyring from disk,
// locked, or unlocked with the password the wrapper gave it. The new daemon ends with the
// object; the next restart starts another.

#include <optional>
#include <string_view>

#include "platform/process.hpp"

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
