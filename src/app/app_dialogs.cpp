#include "src/app/app_dialogs.hpp"

#include <utility>

#include "base/async/oneshot.hpp"

namespace tellune::app {

namespace {

std::shared_ptr<framework::DialogBackend> dialog_backend(const framework::App& app) {
  framework::Managed<AppDialogs>* dialogs = app.try_state<AppDialogs>();
  return dialogs ? dialogs->lock_ignoring_poison()->backend : nullptr;
}

// Asks `backend` through `show`, which is handed the callback for the one answer, and waits
// for that answer; none when the callback is dropped unanswered.
template <class Answer, class Show>
boost::asio::awaitable<std::optional<std::optional<Answer>>> ask_delivered(Show show) {
  auto [sender, receiver] = async::oneshot<std::optional<Answer>>();
  // The answer callback must be copyable; the sender is used once.
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  show([shared_sender](std::optional<Answer> answer) {
    std::move(*shared_sender).send(std::move(answer));
  });
  co_return co_await receiver.receive();
}

// The same, a dropped callback counting as no choice.
template <class Answer, class Show>
boost::asio::awaitable<std::optional<Answer>> ask(Show show) {
  std::optional<std::optional<Answer>> answer = co_await ask_delivered<Answer>(std::move(show));
  co_return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace

void show_notice(const framework::App& app, framework::NoticeDialog dialog) {
  if (const std::shared_ptr<framework::DialogBackend> backend = dialog_backend(app))
    backend->show_notice(std::move(dialog));
}

boost::asio::awaitable<Result<bool>> ask_consent_answer(framework::App app,
                                                        framework::ConsentDialog dialog) {
  const std::shared_ptr<framework::DialogBackend> backend = dialog_backend(app);
  if (!backend)
    co_return fail(kChannelClosed);
  const std::string allow = dialog.allow_button;
  // The show step is named first: g++ 12 mishandles temporaries inside co_await expressions.
  auto show = [&](framework::MessageAnswer answer) {
    backend->ask_consent(std::move(dialog), std::move(answer));
  };
  std::optional<std::optional<std::string>> answer =
      co_await ask_delivered<std::string>(std::move(show));
  if (!answer)
    co_return fail(kChannelClosed);
  co_return *answer == allow;
}

boost::asio::awaitable<bool> ask_consent(framework::App app, framework::ConsentDialog dialog) {
  auto asking = ask_consent_answer(std::move(app), std::move(dialog));
  const Result<bool> allowed = co_await std::move(asking);
  co_return allowed.has_value() && *allowed;
}

namespace {

// A path dialog of either kind, through the backend's `pick` for that kind.
template <class Dialog>
boost::asio::awaitable<std::optional<std::filesystem::path>> ask_path(
    framework::App app, Dialog dialog,
    void (framework::DialogBackend::*pick)(Dialog, framework::PathAnswer)) {
  const std::shared_ptr<framework::DialogBackend> backend = dialog_backend(app);
  if (!backend)
    co_return std::nullopt;
  auto show = [&](framework::PathAnswer answer) {
    ((*backend).*pick)(std::move(dialog), std::move(answer));
  };
  co_return co_await ask<std::filesystem::path>(std::move(show));
}

}  // namespace

boost::asio::awaitable<std::optional<std::filesystem::path>> ask_folder(
    framework::App app, framework::FolderDialog dialog) {
  return ask_path(std::move(app), std::move(dialog), &framework::DialogBackend::pick_folder);
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ask_save_path(
    framework::App app, framework::SaveDialog dialog) {
  return ask_path(std::move(app), std::move(dialog), &framework::DialogBackend::save_file);
}

}  // namespace tellune::app
