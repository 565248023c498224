#pragma once

// The keychain calls of one command that makes several in a row (pairing, unlinking). Each runs
// on the blocking pool within the keychain bound. Once one has not answered in time, the
// keychain counts as not answering for the rest of the command: every later call fails at once
// with the same text, without asking it. A keyring that hangs (stopped, or showing an unlock
// prompt nobody answers) then costs a command one bound, not one for every call it would make.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "platform/credential_store.hpp"
#include "src/app/link_state.hpp"

namespace tellune::device {

using app::kKeychainTimedOut;

class KeychainCalls {
 public:
  explicit KeychainCalls(framework::App app);

  // The answer of `call`, which reads or changes the credential store and answers a Result; or
  // kKeychainTimedOut (kind kTimeout) when it did not answer within the bound, or an earlier
  // call of this command did not. `call` must not hold the application (see read_keychain).
  template <typename Call>
  boost::asio::awaitable<std::invoke_result_t<Call&>> run(Call call) {
    if (!gave_up()) {
      auto answer = co_await app::read_keychain(app_, std::move(call));
      if (answer)
        co_return std::move(*answer);
      gave_up_->store(true);
    }
    co_return fail(ErrorKind::kTimeout, kKeychainTimedOut);
  }

  // The credential store as the command's own steps reach it directly (the routine permissions'
  // digest, written while their store's lock is held): its calls are bounded by the store's own
  // bound, and they share this command's one. Once a call of the command has not answered in
  // time, each fails at once with kKeychainTimedOut; one of them that does not answer in time
  // ends the keychain's part for the calls that follow, as `run`'s do.
  std::shared_ptr<platform::CredentialStore> store() const { return store_; }

  // Whether a call has not answered in time.
  bool gave_up() const { return gave_up_->load(); }

 private:
  framework::App app_;
  std::shared_ptr<std::atomic<bool>> gave_up_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace tellune::device
