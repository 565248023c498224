#pragma once

// The native dialogs of the running application, reached from its handle. Whoever builds the
// application registers the backend's dialog service as the managed state `AppDialogs` (the GTK
// dialogs, or headless dialogs answering from a script).
//
// A consent or a folder chooser counts as awaiting the person from the moment it is asked until
// it answers: input made for an agent must not reach the screen in that time, or the agent
// could answer in the person's place.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"

namespace tellune::app {

struct AppDialogs {
  std::shared_ptr<framework::DialogBackend> backend;
  // How many consents and folder choosers await the person's answer now.
  std::shared_ptr<std::atomic<int>> awaiting = std::make_shared<std::atomic<int>>(0);
};

// Whether a consent or a folder chooser of the application awaits the person's answer now.
bool consent_awaiting(const framework::App& app);
// The same question, to be asked from any thread for as long as the caller likes, the
// application gone or not (false then).
std::function<bool()> consent_awaiting_check(const framework::App& app);

// Shows the notice and returns at once; the person closes it whenever they like.
void show_notice(const framework::App& app, framework::NoticeDialog dialog);

// Shows the consent and waits, without blocking a thread, for the person's answer: true only
// when they chose its allowing button; false when they refused, closed it, or the application
// has no dialogs.
boost::asio::awaitable<bool> ask_consent(framework::App app, framework::ConsentDialog dialog);

inline constexpr char kChannelClosed[] = "The dialog ended without giving an answer.";

// The same, telling a refused consent (false) from one whose answer never came
// (kChannelClosed, also when the application has no dialogs).
boost::asio::awaitable<Result<bool>> ask_consent_answer(framework::App app,
                                                        framework::ConsentDialog dialog);

// Shows the consent and hands `answered` the answer once, on the main thread, as ask_consent
// gives it: for a question whose answer must land whoever still waits for it.
void ask_consent_then(const framework::App& app, framework::ConsentDialog dialog,
                      std::function<void(bool allowed)> answered);

// Shows the folder picker and waits for the folder the person picked; none when they cancelled
// or the application has no dialogs.
boost::asio::awaitable<std::optional<std::filesystem::path>> ask_folder(
    framework::App app, framework::FolderDialog dialog);

// Shows the save dialog and waits for the answer; none when the person cancelled or the
// application has no dialogs.
boost::asio::awaitable<std::optional<std::filesystem::path>> ask_save_path(
    framework::App app, framework::SaveDialog dialog);

}  // namespace tellune::app
