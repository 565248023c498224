#include "framework/ipc.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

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
  if (state_)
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
  json::error_code error;
  json::value parsed = json::parse(message, error);
  json::object* object = error ? nullptr : parsed.if_object();
  const json::value* name = object ? object->if_contains("name") : nullptr;
  if (!name || !name->is_string()) {
    deliver(reply_error_text("The page sent an unreadable command."));
    return;
  }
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
  return "window.dispatchEvent(new CustomEvent('tellune-ipc:event', {detail: " +
         json::serialize(json::string(message)) + "}));";
}

std::string_view bridge_script() {
  static constexpr std::string_view kScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__TELLUNE_IPC__')) return;
  const target = window;
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const initCustom = CustomEvent.prototype.initCustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const pending = new Map();
  const listeners = new Map();
  let next = 0;
  // One request event serves every call: a fresh DOM event, with its wrapper in each world,
  // costs more than the rest of the call's work in the page. A call made while it is still
  // being dispatched (from a listener of the page's own) gets an event of its own.
  const request = new Custom('tellune-ipc:request');
  let requesting = false;
  const send = (detail) => {
    if (requesting) {
      dispatch.call(target, new Custom('tellune-ipc:request', {detail}));
      return;
    }
    requesting = true;
    try {
      initCustom.call(request, 'tellune-ipc:request', false, false, detail);
      dispatch.call(target, request);
    } finally {
      requesting = false;
    }
  };
  addListener.call(target, 'tellune-ipc:reply', (event) => {
    let reply;
    try { reply = parse(event.detail); } catch (_) { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  addListener.call(target, 'tellune-ipc:event', (event) => {
    let message;
    try { message = parse(event.detail); } catch (_) { return; }
    const handlers = listeners.get(message.event);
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
        let detail;
        try {
          detail = stringify({id, name: String(name), args: args === undefined ? {} : args});
        } catch (error) {
          reject(String(error));
          return;
        }
        pending.set(id, {resolve, reject});
        send(detail);
      });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('listen needs a function');
      const name = String(event);
      let handlers = listeners.get(name);
      if (!handlers) {
        handlers = new Set();
        listeners.set(name, handlers);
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
  const handler = handlers && handlers.tellune;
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
  // One reply event serves every answer, as one request event serves every call.
  const event = new CustomEvent('tellune-ipc:reply');
  let answering = false;
  const answer = (id, reply) => {
    const detail = '{"id":' + id + ',' + reply.slice(1);
    if (answering) {
      window.dispatchEvent(new CustomEvent('tellune-ipc:reply', {detail}));
      return;
    }
    answering = true;
    try {
      event.initCustomEvent('tellune-ipc:reply', false, false, detail);
      window.dispatchEvent(event);
    } finally {
      answering = false;
    }
  };
  window.addEventListener('tellune-ipc:request', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let id;
    try { id = JSON.parse(detail).id; } catch (_) { return; }
    if (!Number.isSafeInteger(id)) return;
    handler.postMessage(detail).then(
        (reply) => answer(id, String(reply)),
        (error) => answer(id, JSON.stringify({ok: false, error: String(error)})));
  });
})();)js";
  return kScript;
}

}  // namespace tellune::framework
