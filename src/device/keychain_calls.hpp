#pragma once

// The keychain calls of one command that makes several in a row (pairing, unlinking). Each runs
// on the blocking pool within the keychain bound. Once one has not answered in time, the
// keychain counts as not answering for the rest of the command: every later call fails at once
// with the same text, without asking it. A keyring that hangs (stopped, or showing an unlock
// prompt nobody answers) then costs a command one bound, not one for every call it would make.

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "src/app/link_state.hpp"

namespace tellune::device {

inline constexpr char kKeychainTimedOut[] = "The keychain did not answer in time.";

class KeychainCalls {
 public:
  explicit KeychainCalls(framework::App app) : app_(std::move(app)) {}

  // The answer of `call`, which reads or changes the credential store and answers a Result; or
  // kKeychainTimedOut (kind kTimeout) when it did not answer within the bound, or an earlier
  // call of this command did not. `call` must not hold the application (see read_keychain).
  template <typename Call>
  boost::asio::awaitable<std::invoke_result_t<Call&>> run(Call call) {
    if (!gave_up_) {
      auto answer = co_await app::read_keychain(app_, std::move(call));
      if (answer)
        co_return std::move(*answer);
      gave_up_ = true;
    }
    co_return fail(ErrorKind::kTimeout, kKeychainTimedOut);
  }

  // Whether a call has not answered in time.
  bool gave_up() const { return gave_up_; }

 private:
  framework::App app_;
  bool gave_up_ = false;
};

}  // namespace tellune::device
