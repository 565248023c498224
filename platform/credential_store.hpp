#pragma once

// The operating system's store of secrets, holding one secret per entry, where an entry is
// named by a service and an account ("Tellune", "device:https://example.org").
//
// A missing entry and a failure of the store are different answers: a locked keyring, an
// unreachable store or any error of its transport is a failure, never "no entry", so callers
// never mistake a store they cannot read for an empty one.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tellune::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Stores `secret` in the entry, replacing any secret it held.
  virtual Result<void> save(std::string_view service, std::string_view account,
                            std::string_view secret) = 0;
  // The entry's secret, or `std::nullopt` when there is no such entry.
  virtual Result<std::optional<std::string>> load(std::string_view service,
                                                  std::string_view account) = 0;
  // Deletes the entry; true when there was one.
  virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// How long one call of the system's store may take, whoever calls it: a store that has not
// answered by then has failed ("The keyring did not answer in time.").
inline constexpr std::chrono::milliseconds kCredentialStoreBound = std::chrono::seconds(5);

// The store of this computer's desktop session (the Secret Service on Linux). The secret is
// kept only in the store's secret field; the entry's searchable attributes hold the service and
// the account and nothing else. Each call ends within `bound`.
std::unique_ptr<CredentialStore> system_credential_store(
    std::chrono::milliseconds bound = kCredentialStoreBound);

// A store in memory for tests, whose operations can be made to fail. Safe to share between
// threads.
class MemoryCredentialStore final : public CredentialStore {
 public:
  // A set failure is returned by every call of that operation, which then changes nothing.
  struct Failures {
    std::optional<Error> save;
    std::optional<Error> load;
    std::optional<Error> remove;
  };

  void set_failures(Failures failures);
  // The stored entries by (service, account).
  std::map<std::pair<std::string, std::string>, std::string> entries() const;

  Result<void> save(std::string_view service, std::string_view account,
                    std::string_view secret) override;
  Result<std::optional<std::string>> load(std::string_view service,
                                          std::string_view account) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

 private:
  mutable std::mutex mutex_;
  Failures failures_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace tellune::platform
