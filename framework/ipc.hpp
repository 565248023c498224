#pragma once

// The IPC bridge. Pages get a frozen `window.__TELLUNE_IPC__` with
//   invoke(name, args) -> Promise     resolves with the command's JSON value, rejects with its
//                                     error text
//   listen(event, handler) -> stop()  handler({event, payload}) for each event sent to the page
// The bridge is injected into the top frame only and talks to a relay in an isolated script
// world, which alone holds the native message handler: no frame inside the page (cross-origin
// or data:) can reach it. Bridge and relay meet on an event target that the bridge makes before
// any script of the page runs and hands to the relay alone, so that no other script of the page
// can send requests in the bridge's name, answer its calls or raise its events. Each call is
// checked before dispatch against the permission sets by the calling web view's label and the
// address of the top-level document that sent it as the web view knows it, never as the page
// claims it.

#include <atomic>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/webview.hpp"

namespace tellune::framework {

// The refusals of the bridge.
std::string not_allowed_text(std::string_view command);  // "Command {name} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {name} not found"

// The one answer of a call. Any thread may answer; the page gets it on the main thread. The
// first answer counts; a reply dropped unanswered rejects the call, so no page waits forever.
class Reply {
 public:
  using Deliver = std::function<void(std::string reply)>;
  Reply(std::string command, Deliver deliver);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) = delete;
  ~Reply();

  void resolve(const boost::json::value& value);
  void reject(std::string_view message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One call of a page.
struct Invoke {
  std::string name;
  // The argument body, as a rule an object of named arguments ({} when the page gave none).
  boost::json::value args;
  Webview caller;
  Reply reply;
};

// The application's dispatcher.
struct CommandHandler {
  // Whether `name` is a command at all: a refused call of an unknown name answers
  // "Command {name} not found", of a known one "Command {name} not allowed by ACL".
  std::function<bool(std::string_view name)> knows;
  // Called on the main thread for each admitted call. Takes the invoke (answering at once, or
  // moving it into a task) and answers true; answers false, leaving the invoke alone, for an
  // unknown name.
  std::function<bool(Invoke& invoke)> handle;
};

// The scripts of the bridge, for backends that run real pages.
inline constexpr std::string_view kRelayWorld = "tellune-ipc";
inline constexpr std::string_view kMessageHandler = "tellune";
// The isolated world's own handler: a name apart, so that the native side knows which world a
// message comes from.
inline constexpr std::string_view kAppMessageHandler = "tellune-app";
// Runs in the page's own world, top frame, at document start.
std::string_view bridge_script();
// Runs in kRelayWorld, top frame, at document start. It posts each request to the message
// handler kMessageHandler and expects the reply object text, naming the call's id, as the
// handler's answer.
std::string_view relay_script();
// The isolated world of the application's own scripts (ScriptWorld::kIsolated).
inline constexpr std::string_view kAppWorld = "tellune-app";
// Runs in kAppWorld, top frame, at document start: a bridge with `invoke` only, which posts
// each request to the message handler kAppMessageHandler registered in that world.
std::string_view isolated_bridge_script();
// Run in kRelayWorld: hands an event message to the page's listeners.
std::string event_delivery_script(std::string_view message);

// The reply object texts that reach the relay.
std::string reply_value_text(const boost::json::value& value);
std::string reply_error_text(std::string_view message);

}  // namespace tellune::framework

namespace tellune::framework {

class Permissions;

// Checks and dispatches one message of a page's bridge ({"id":..,"name":..,"args":..}); the
// reply object text, with the id of the call first ({"id":..,"ok":..}), goes to `deliver`. A
// message without a readable id and name gets a refusal that names no call.
void dispatch_message(const Permissions& permissions, const CommandHandler& handler,
                      const Webview& caller, std::string_view page_url, std::string_view message,
                      Reply::Deliver deliver);

}  // namespace tellune::framework
