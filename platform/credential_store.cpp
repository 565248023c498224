#include "platform/credential_store.hpp"

#include "base/async/blocking_call.hpp"

namespace tellune::platform {

void MemoryCredentialStore::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Result<void> MemoryCredentialStore::save(std::string_view service, std::string_view account,
                                         std::string_view secret) {
  // As the system's store it stands in for, it may not be used where nothing may wait.
  async::assert_blocking_allowed("A keychain call");
  std::lock_guard lock(mutex_);
  if (failures_.save)
    return fail(*failures_.save);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::load(std::string_view service,
                                                               std::string_view account) {
  async::assert_blocking_allowed("A keychain call");
  std::lock_guard lock(mutex_);
  if (failures_.load)
    return fail(*failures_.load);
  const auto found = entries_.find({std::string(service), std::string(account)});
  if (found == entries_.end())
    return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  async::assert_blocking_allowed("A keychain call");
  std::lock_guard lock(mutex_);
  if (failures_.remove)
    return fail(*failures_.remove);
  return entries_.erase({std::string(service), std::string(account)}) > 0;
}

}  // namespace tellune::platform
