// Reads arbitrary bytes as a message from the local browser's DevTools socket, as the answer
// awaited for a command, and builds answers and events around them. A message answers at most
// one command; a text that is no JSON fails every command; a refusal is one of the channel's
// own sentences; an answer built around an object gives exactly that object to its command
// and to no other; an event answers none.

#include <array>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "src/browsers/devtools.hpp"

namespace {

namespace browsers = tellune::browsers;
using Outcome = std::optional<tellune::Result<boost::json::object>>;

// The closing message's id, the first command's, one past the doubles' exact integers, the
// largest.
constexpr std::array<std::uint64_t, 4> kIds = {browsers::kCloseMessageId, 1, 9007199254740993,
                                               std::numeric_limits<std::uint64_t>::max()};

[[noreturn]] void fault(const char* what, std::string_view message) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(message.size()), message.data());
  std::abort();
}

bool is_refusal(std::string_view text) {
  return text == "Execution context was destroyed" ||
         text == "The local browser refused this operation." ||
         text == "The browser returned an invalid answer.";
}

// What the message tells each command, checked against the rules every message keeps.
std::array<Outcome, kIds.size()> read_for_each(std::string_view message) {
  std::array<Outcome, kIds.size()> outcomes;
  const bool is_json = tellune::json::read<boost::json::value>(message).has_value();
  int answered = 0;
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    outcomes[i] = browsers::read_devtools_message(message, kIds[i]);
    if (!is_json && (!outcomes[i] || outcomes[i]->has_value()))
      fault("a text that is no JSON did not fail the command", message);
    if (is_json && outcomes[i] && !outcomes[i]->has_value() &&
        !is_refusal(outcomes[i]->error().message))
      fault("an answer failed with a text of no refusal", message);
    answered += outcomes[i].has_value();
  }
  if (is_json && answered > 1)
    fault("a message answered more than one command", message);
  return outcomes;
}

// The answers and the event built around `result`, an object the browser might have sent.
void check_built_around(const boost::json::object& result) {
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    const std::string answer =
        boost::json::serialize(boost::json::object{{"id", kIds[i]}, {"result", result}});
    const std::array<Outcome, kIds.size()> outcomes = read_for_each(answer);
    for (std::size_t j = 0; j < kIds.size(); ++j) {
      if (outcomes[j].has_value() != (i == j))
        fault("an answer went to the wrong command", answer);
    }
    if (!outcomes[i]->has_value() || **outcomes[i] != result)
      fault("an answer did not give its result", answer);
  }
  const std::string event = boost::json::serialize(
      boost::json::object{{"method", "Page.frameNavigated"}, {"params", result}});
  for (const Outcome& outcome : read_for_each(event)) {
    if (outcome)
      fault("an event answered a command", event);
  }
}

// The browser's refusal of command 1 with `text` as its message.
void check_refusal_with(std::string_view text) {
  const std::string answer = boost::json::serialize(boost::json::object{
      {"id", 1}, {"error", boost::json::object{{"code", -32000}, {"message", text}}}});
  const Outcome outcome = read_for_each(answer)[1];
  const bool destroyed = text.find("Execution context was destroyed") != std::string_view::npos;
  if (!outcome || outcome->has_value() ||
      (outcome->error().message == "Execution context was destroyed") != destroyed)
    fault("a refusal was not told as the browser gave it", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  read_for_each(message);
  if (const auto value = tellune::json::read<boost::json::value>(message);
      value && value->is_object())
    check_built_around(value->get_object());
  if (tellune::is_valid_utf8(message))
    check_refusal_with(message);
  return 0;
}
