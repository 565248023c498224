#pragma once

// Who may use the screen, and how the person takes it back. Before the server's agents may
// look at the screen or drive the mouse and keyboard, the person allows it for one hour in a
// dialog; while they may act, a click-through frame ("screen-overlay") outlines the screen and
// the stop shortcut Ctrl+Alt+Escape is registered. The shortcut, "screen.release" and the
// clean-ups of the device link end it.
//
// The grant is a deadline on the monotonic clock, checked at each screen call (no timer runs);
// a lapsed grant leaves the overlay and the shortcut up until a release or a take-back.
//
// The agent never answers a question the application asks the person: while any consent or
// folder chooser awaits its answer, "screen.act" is refused before any input and an action
// already running stops before its next step. One screen consent is open at a time; every
// screen call that finds it open waits for its answer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"

namespace tellune::screen {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kGrantLength{3600};
inline constexpr char kOverlayLabel[] = "screen-overlay";
inline constexpr char kStopShortcut[] = "CmdOrCtrl+Alt+Escape";
inline constexpr char kPersonAnswering[] =
    "The person is answering a question from Tellune, so the agent cannot act on the screen now.";

// The managed state of screen control: the grant's deadline, none while there is no grant, how
// many times the screen was taken back, which a running action watches to stop, and the calls
// waiting for the answer of the screen consent open now (none while none is open).
struct ScreenState {
  std::optional<Clock::time_point> deadline;
  std::uint64_t take_backs = 0;
  bool asking = false;
  std::vector<async::OneshotSender<bool>> waiting;
};

// Whether a grant with `deadline` is still good at `now`: strictly before the deadline.
bool grant_active_at(std::optional<Clock::time_point> deadline, Clock::time_point now);

bool screen_grant_active(const framework::App& app);
void grant_screen_until(const framework::App& app, Clock::time_point deadline);

// What the stop shortcut can do for the person: stop the agent, nothing because another
// program holds it, or nothing because this session offers no global shortcuts at all (no
// display).
enum class StopShortcut { kWorks, kHeld, kNotHere };

// Shows the consent dialog, or joins the one open already, and waits, without blocking a
// thread, for the answer: true only for the accepting button, which grants the screen for
// kGrantLength from the moment of the answer when some call still waits for it. Where the stop
// shortcut cannot work, the dialog says why and names the tray item that takes the screen back
// instead.
boost::asio::awaitable<bool> ask_screen_consent(framework::App app);
// The consent dialog, for the stop shortcut as it stands.
framework::ConsentDialog screen_consent_dialog(StopShortcut shortcut);

// Makes sure the overlay window exists and the stop shortcut is registered. Failures go to
// standard error ("screen outline: …", "screen stop shortcut: …"); the caller goes on. An
// overlay made while the shortcut cannot be registered says so in its label.
void show_screen_overlay(const framework::App& app);
// Closes the overlay and unregisters the stop shortcut, ignoring failures.
void release_screen(const framework::App& app);
// Drops the grant and stops the action running, then releases the screen. Safe on any thread.
void take_back_screen(const framework::App& app);

// One "screen." operation of the device link: "screen.release" at once; any other after the
// grant (asking for it when there is none) and the overlay: "screen.capture", "screen.act",
// or the refusal of an operation this build does not know.
boost::asio::awaitable<Result<boost::json::value>> handle_screen_call(framework::App app,
                                                                      std::string op,
                                                                      boost::json::object args);

}  // namespace tellune::screen
