#include "src/device/keychain_calls.hpp"

namespace tellune::device {
namespace {

// The device's credential store behind the command's one bound.
class BoundedChainStore final : public platform::CredentialStore {
 public:
  BoundedChainStore(std::shared_ptr<platform::CredentialStore> store,
                    std::shared_ptr<std::atomic<bool>> gave_up)
      : store_(std::move(store)), gave_up_(std::move(gave_up)) {}

  Result<void> save(std::string_view service, std::string_view account,
                    std::string_view secret) override {
    return ask([&] { return store_->save(service, account, secret); });
  }
  Result<std::optional<std::string>> load(std::string_view service,
                                          std::string_view account) override {
    return ask([&] { return store_->load(service, account); });
  }
  Result<bool> remove(std::string_view service, std::string_view account) override {
    return ask([&] { return store_->remove(service, account); });
  }

 private:
  template <typename Call>
  std::invoke_result_t<Call&> ask(Call call) {
    if (gave_up_->load())
      return fail(ErrorKind::kTimeout, kKeychainTimedOut);
    auto answer = call();
    if (!answer && answer.error().kind == ErrorKind::kTimeout)
      gave_up_->store(true);
    return answer;
  }

  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<std::atomic<bool>> gave_up_;
};

}  // namespace

KeychainCalls::KeychainCalls(framework::App app)
    : app_(std::move(app)),
      store_(std::make_shared<BoundedChainStore>(app::device_of(app_).credentials(), gave_up_)) {}

}  // namespace tellune::device
