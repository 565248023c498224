#include "src/app/command_args.hpp"

#include <boost/json/serialize.hpp>

namespace tellune::app {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

namespace detail {

const boost::json::value* find_key(const boost::json::value& args, std::string_view key) {
  const boost::json::object* object = args.if_object();
  return object ? object->if_contains(key) : nullptr;
}

template <>
Result<Uuid> read_value<Uuid>(const boost::json::value& value) {
  Result<std::string> text = json::from_value<std::string>(value);
  if (!text)
    return fail(text.error().message + " holding a UUID");
  if (std::optional<Uuid> uuid = Uuid::parse(*text))
    return *uuid;
  return fail("invalid value: string " + boost::json::serialize(value) + ", expected a UUID");
}

}  // namespace detail

Result<framework::Window> WindowHandle::read(const framework::App&,
                                             const framework::Invoke& invoke) const {
  if (invoke.caller.is_window_webview()) {
    if (std::optional<framework::Window> window = invoke.caller.window())
      return *window;
  }
  return fail(std::string(kNotAWindow));
}

}  // namespace tellune::app
