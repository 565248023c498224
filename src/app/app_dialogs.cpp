#include "src/app/app_dialogs.hpp"

#include <optional>
#include <utility>

#include "base/async/oneshot.hpp"

namespace tellune::app {

namespace {

std::shared_ptr<framework::DialogBackend> dialog_backend(const framework::App& app) {
  framework::Managed<AppDialogs>* dialogs = app.try_state<AppDialogs>();
  return dialogs ? dialogs->lock_ignoring_poison()->backend : nullptr;
}

std::shared_ptr<std::atomic<int>> awaiting_count(const framework::App& app) {
  framework::Managed<AppDialogs>* dialogs = app.try_state<AppDialogs>();
  return dialogs ? dialogs->lock_ignoring_poison()->awaiting : nullptr;
}

// One question counted as awaiting the person, from its making until it answers or its answer
// callback goes unanswered.
class Awaiting {
 public:
  explicit Awaiting(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    if (count_)
      ++*count_;
  }
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting() { end(); }

  void end() {
    if (const std::shared_ptr<std::atomic<int>> count = std::exchange(count_, nullptr))
      --*count;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// The answer callback of a question counted by `count` (none: not counted): the count drops
// just before the answer is handed on.
template <class Answer>
std::function<void(std::optional<Answer>)> counted(
    std::shared_ptr<std::atomic<int>> count, std::function<void(std::optional<Answer>)> answer) {
  auto awaiting = std::make_shared<Awaiting>(std::move(count));
  return [awaiting, answer = std::move(answer)](std::optional<Answer> given) {
    awaiting->end();
    answer(std::move(given));
  };
}

// Asks `backend` through `show`, which is handed the callback for the one answer, and waits
// for that answer; none when the callback is dropped unanswered. Counted as awaiting the person
// when `count` is given.
template <class Answer, class Show>
boost::asio::awaitable<std::optional<std::optional<Answer>>> ask_delivered(
    Show show, std::shared_ptr<std::atomic<int>> count = nullptr) {
  auto [sender, receiver] = async::oneshot<std::optional<Answer>>();
  // The answer callback must be copyable; the sender is used once.
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  show(counted<Answer>(std::move(count), [shared_sender](std::optional<Answer> answer) {
    std::move(*shared_sender).send(std::move(answer));
  }));
  co_return co_await receiver.receive();
}

// The same, a dropped callback counting as no choice.
template <class Answer, class Show>
boost::asio::awaitable<std::optional<Answer>> ask(Show show,
                                                  std::shared_ptr<std::atomic<int>> count) {
  std::optional<std::optional<Answer>> answer =
      co_await ask_delivered<Answer>(std::move(show), std::move(count));
  co_return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace

bool consent_awaiting(const framework::App& app) {
  const std::shared_ptr<std::atomic<int>> count = awaiting_count(app);
  return count && count->load() > 0;
}

std::function<bool()> consent_awaiting_check(const framework::App& app) {
  return [count = awaiting_count(app)] { return count && count->load() > 0; };
}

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
      co_await ask_delivered<std::string>(std::move(show), awaiting_count(app));
  if (!answer)
    co_return fail(kChannelClosed);
  co_return *answer == allow;
}

void ask_consent_then(const framework::App& app, framework::ConsentDialog dialog,
                      std::function<void(bool allowed)> answered) {
  const std::shared_ptr<framework::DialogBackend> backend = dialog_backend(app);
  if (!backend) {
    answered(false);
    return;
  }
  // Answered once: when the backend drops the callback unanswered, as refused.
  struct Once {
    std::function<void(bool)> answered;
    ~Once() {
      if (answered)
        answered(false);
    }
  };
  auto once = std::make_shared<Once>(std::move(answered));
  const std::string allow = dialog.allow_button;
  backend->ask_consent(
      std::move(dialog),
      counted<std::string>(awaiting_count(app), [once, allow](std::optional<std::string> button) {
        if (const std::function<void(bool)> answered = std::exchange(once->answered, nullptr))
          answered(button == allow);
      }));
}

boost::asio::awaitable<bool> ask_consent(framework::App app, framework::ConsentDialog dialog) {
  auto asking = ask_consent_answer(std::move(app), std::move(dialog));
  const Result<bool> allowed = co_await std::move(asking);
  co_return allowed.has_value() && *allowed;
}

namespace {

// A path dialog of either kind, through the backend's `pick` for that kind.
// A path dialog of either kind, through the backend's `pick` for that kind; counted as awaiting
// the person when `count` is given.
template <class Dialog>
boost::asio::awaitable<std::optional<std::filesystem::path>> ask_path(
    framework::App app, Dialog dialog,
    void (framework::DialogBackend::*pick)(Dialog, framework::PathAnswer),
    std::shared_ptr<std::atomic<int>> count) {
  const std::shared_ptr<framework::DialogBackend> backend = dialog_backend(app);
  if (!backend)
    co_return std::nullopt;
  auto show = [&](framework::PathAnswer answer) {
    ((*backend).*pick)(std::move(dialog), std::move(answer));
  };
  co_return co_await ask<std::filesystem::path>(std::move(show), std::move(count));
}

}  // namespace

boost::asio::awaitable<std::optional<std::filesystem::path>> ask_folder(
    framework::App app, framework::FolderDialog dialog) {
  // The folder picked is granted: the chooser is a consent.
  std::shared_ptr<std::atomic<int>> count = awaiting_count(app);
  return ask_path(std::move(app), std::move(dialog), &framework::DialogBackend::pick_folder,
                  std::move(count));
}

boost::asio::awaitable<std::optional<std::filesystem::path>> ask_save_path(
    framework::App app, framework::SaveDialog dialog) {
  return ask_path(std::move(app), std::move(dialog), &framework::DialogBackend::save_file, nullptr);
}

}  // namespace tellune::app
