#include "src/shell/app_dialogs.hpp"

#include <utility>

#include "base/async/oneshot.hpp"

namespace tellune::shell {

boost::asio::awaitable<std::optional<std::string>> ask_message(framework::App app,
                                                               framework::MessageDialog dialog) {
  framework::Managed<AppDialogs>* dialogs = app.try_state<AppDialogs>();
  const std::shared_ptr<framework::DialogBackend> backend =
      dialogs ? dialogs->lock_ignoring_poison()->backend : nullptr;
  if (!backend)
    co_return std::nullopt;
  auto [sender, receiver] = async::oneshot<std::optional<std::string>>();
  // The answer callback must be copyable; the sender is used once.
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  backend->show_message(std::move(dialog), [shared_sender](std::optional<std::string> button) {
    std::move(*shared_sender).send(std::move(button));
  });
  std::optional<std::optional<std::string>> answer = co_await receiver.receive();
  co_return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace tellune::shell
