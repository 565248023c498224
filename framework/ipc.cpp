#include "framework/ipc.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdint>
#include <optional>

#include "base/json/outside_value.hpp"
#include "framework/permissions.hpp"

namespace tellune::framework {
namespace json = boost::json;

struct Reply::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered = false;

  void answer(std::string text) {
    if (!answered.exchange(true))
      deliver(std::move(text));
  }
};

namespace {

// The largest integer a page's numbers hold exactly.
constexpr std::int64_t kLargestId = (std::int64_t{1} << 53) - 1;

std::optional<std::int64_t> call_id(const json::object& message) {
  const json::value* id = message.if_contains("id");
  if (!id || !id->is_int64() || id->get_int64() < -kLargestId || id->get_int64() > kLargestId)
    return std::nullopt;
  return id->get_int64();
}

// Each answer names its call, so that the relay hands it to the page as it comes.
Reply::Deliver addressed(std::int64_t id, Reply::Deliver deliver) {
  return [prefix = "{\"id\":" + std::to_string(id) + ",",
          deliver = std::move(deliver)](std::string reply) {
    reply.replace(0, 1, prefix);
    deliver(std::move(reply));
  };
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string reply_value_text(const json::value& value) {
  return "{\"ok\":true,\"value\":" + json::serialize(value) + "}";
}

std::string reply_error_text(std::string_view message) {
  return "{\"ok\":false,\"error\":" + json::serialize(json::string(message)) + "}";
}

Reply::Reply(std::string command, Deliver deliver)
    : state_(std::make_unique<State>(std::move(command), std::move(deliver))) {}

Reply::Reply(Reply&&) noexcept = default;

Reply::~Reply() {
  if (state_ && !state_->answered)
    state_->answer(reply_error_text("Command " + state_->command + " ended without a reply"));
}

void Reply::resolve(const json::value& value) {
  state_->answer(reply_value_text(value));
}

void Reply::reject(std::string_view message) {
  state_->answer(reply_error_text(message));
}

void dispatch_message(const Permissions& permissions, const CommandHandler& handler,
                      const Webview& caller, std::string_view page_url, std::string_view message,
                      Reply::Deliver deliver) {
  Result<json::value> parsed = tellune::json::read_outside_value(message);
  json::object* object = parsed ? parsed->if_object() : nullptr;
  const std::optional<std::int64_t> id = object ? call_id(*object) : std::nullopt;
  const json::value* name = object ? object->if_contains("name") : nullptr;
  if (!id || !name || !name->is_string()) {
    deliver(reply_error_text("The page sent an unreadable command."));
    return;
  }
  deliver = addressed(*id, std::move(deliver));
  const std::string command(name->get_string());
  const Caller who{caller.label(), caller.is_window_webview(), page_url};
  if (!permissions.allows(who, allow_permission(command))) {
    const bool known = handler.knows && handler.knows(command);
    deliver(reply_error_text(known ? not_allowed_text(command) : not_found_text(command)));
    return;
  }
  json::value args = json::object();
  if (json::value* given = object->if_contains("args"))
    args = std::move(*given);
  Invoke invoke{command, std::move(args), caller, Reply(command, std::move(deliver))};
  if (!handler.handle || !handler.handle(invoke))
    invoke.reply.reject(not_found_text(command));
}

std::string event_delivery_script(std::string_view message) {
  return "window.__TELLUNE_EVENTS__(" + json::serialize(json::string(message)) + ");";
}

std::string_view bridge_script() {
  static constexpr std::string_view kScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__TELLUNE_IPC__')) return;
  // The bridge talks to the relay over an event target of its own that no other script of the
  // page holds: none can hear its requests, send requests in its name or answer its calls. What
  // reaches the channel or its events is taken before the page's scripts run, since they may
  // replace any method of the page's prototypes.
  const channel = new EventTarget();
  const on = EventTarget.prototype.addEventListener;
  const hear = on.bind(channel);
  const send = EventTarget.prototype.dispatchEvent.bind(channel);
  const onWindow = on.bind(window);
  const offWindow = EventTarget.prototype.removeEventListener.bind(window);
  const announce = EventTarget.prototype.dispatchEvent.bind(window);
  const Offer = MouseEvent;
  const apply = Reflect.apply;
  const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const noArgs = Object.freeze([]);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const calls = new Map();
  const remember = Map.prototype.set.bind(calls);
  const recall = Map.prototype.get.bind(calls);
  const forget = Map.prototype.delete.bind(calls);
  const listeners = new Map();
  const handlersOf = Map.prototype.get.bind(listeners);
  const keepHandlers = Map.prototype.set.bind(listeners);
  let next = 0;
  // One request event serves every call: a fresh DOM event, with its wrapper in each world,
  // costs more than the rest of the call's work in the page. Only the relay hears it and no
  // script of the page runs while it is dispatched, so no call starts inside another's dispatch.
  const request = new CustomEvent('tellune-ipc:request');
  const prepare = CustomEvent.prototype.initCustomEvent.bind(request);
  // The relay's script and this one start in either order: each side asks for the channel to
  // be offered when it starts, and the relay takes the first offer, made before any script of
  // the page runs.
  let connected = false;
  const offer = () => {
    if (!connected) announce(new Offer('tellune-ipc:connect', {relatedTarget: channel}));
  };
  hear('tellune-ipc:connected', () => {
    connected = true;
    offWindow('tellune-ipc:relay', offer);
  });
  onWindow('tellune-ipc:relay', offer);
  offer();
  hear('tellune-ipc:reply', (event) => {
    let reply;
    try { reply = parse(apply(detail, event, noArgs)); } catch (_) { return; }
    const call = recall(reply.id);
    if (!call) return;
    forget(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  // Events come on the channel too, so that no other script of the page can raise one.
  hear('tellune-ipc:event', (event) => {
    let message;
    try { message = parse(apply(detail, event, noArgs)); } catch (_) { return; }
    const handlers = handlersOf(message.event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try { handler({event: message.event, payload: message.payload}); }
      catch (error) { console.error(error); }
    }
  });
  const api = Object.freeze({
    invoke(name, args) {
      return new PromiseType((resolve, reject) => {
        const id = ++next;
        let text;
        try {
          text = stringify({id, name: String(name), args: args === undefined ? {} : args});
        } catch (error) {
          reject(String(error));
          return;
        }
        remember(id, {resolve, reject});
        prepare('tellune-ipc:request', false, false, text);
        send(request);
      });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('listen needs a function');
      const name = String(event);
      let handlers = handlersOf(name);
      if (!handlers) {
        handlers = new Set();
        keepHandlers(name, handlers);
      }
      const entry = (message) => handler(message);
      handlers.add(entry);
      return () => { handlers.delete(entry); };
    },
  });
  Object.defineProperty(window, '__TELLUNE_IPC__',
                        {value: api, writable: false, configurable: false, enumerable: false});
})();)js";
  return kScript;
}

std::string_view isolated_bridge_script() {
  static constexpr std::string_view kScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__TELLUNE_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers['tellune-app'];
  if (!handler) return;
  let next = 0;
  const api = Object.freeze({
    invoke(name, args) {
      let detail;
      try {
        detail = JSON.stringify({id: ++next, name: String(name), args: args === undefined ? {} : args});
      } catch (error) {
        return Promise.reject(String(error));
      }
      return handler.postMessage(detail).then((reply) => {
        const answer = JSON.parse(String(reply));
        if (answer.ok) return answer.value;
        throw answer.error;
      }, (error) => { throw String(error); });
    },
  });
  Object.defineProperty(window, '__TELLUNE_IPC__',
                        {value: api, writable: false, configurable: false, enumerable: false});
})();)js";
  return kScript;
}

std::string_view relay_script() {
  static constexpr std::string_view kScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tellune;
  if (!handler) return;
  let channel = null;
  // One reply event serves every answer, as one request event serves every call. Answers come
  // from promise reactions only, never from inside the dispatch of another answer.
  const reply = new CustomEvent('tellune-ipc:reply');
  const answer = (text) => {
    reply.initCustomEvent('tellune-ipc:reply', false, false, text);
    channel.dispatchEvent(reply);
  };
  // The native side names the call in its answer. Names it in an answer that does not: the
  // refusal of a request the native side could not read, or the handler's own failure.
  const name = (request, text) => {
    let id;
    try { id = JSON.parse(request).id; } catch (_) { return; }
    if (Number.isSafeInteger(id)) answer('{"id":' + id + ',' + text.slice(1));
  };
  const relay = (event) => {
    const request = event.detail;
    handler.postMessage(request).then(
        (text) => text.startsWith('{"id":') ? answer(text) : name(request, text),
        (error) => name(request, JSON.stringify({ok: false, error: String(error)})));
  };
  const connect = (event) => {
    const target = event.relatedTarget;
    if (channel || !(target instanceof EventTarget)) return;
    channel = target;
    window.removeEventListener('tellune-ipc:connect', connect);
    channel.addEventListener('tellune-ipc:request', relay);
    channel.dispatchEvent(new CustomEvent('tellune-ipc:connected'));
  };
  // The native side hands each event message to this world, which passes it on over the
  // channel; before the bridge has connected no page script could listen yet.
  Object.defineProperty(window, '__TELLUNE_EVENTS__', {
    value: (text) => {
      if (channel) channel.dispatchEvent(new CustomEvent('tellune-ipc:event', {detail: text}));
    },
    writable: false, configurable: false, enumerable: false,
  });
  window.addEventListener('tellune-ipc:connect', connect);
  window.dispatchEvent(new CustomEvent('tellune-ipc:relay'));
})();)js";
  return kScript;
}

}  // namespace tellune::framework
