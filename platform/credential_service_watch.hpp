#pragma once

// Waiting for the system's store of secrets to come back: the bus name of its service gains an
// owner on the session bus, as when a keyring daemon that had ended is started again.

#include <chrono>
#include <memory>

namespace tellune::platform {

// Made on one thread and waited on another; `stop` may be called from any thread.
class CredentialServiceWatch {
 public:
  CredentialServiceWatch();
  ~CredentialServiceWatch();
  CredentialServiceWatch(const CredentialServiceWatch&) = delete;
  CredentialServiceWatch& operator=(const CredentialServiceWatch&) = delete;

  // Blocks until the service gains an owner (true), `within` passes or `stop` is called
  // (false); false at once without a session bus. Called at most once.
  bool wait(std::chrono::milliseconds within);
  // Ends a wait that runs, or the next one, at once.
  void stop();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tellune::platform
