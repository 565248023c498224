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
